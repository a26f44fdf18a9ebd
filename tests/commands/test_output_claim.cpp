// The names running downloads hold: side by side in one copy, across copies through
// claim files, and what a claim file left by a killed copy or made by the user counts for.
#include "commands/downloads.hpp"
#include "commands/output_claim.hpp"

#include "host_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;
using namespace commands;

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Downloads side by side in one folder: a stem one of them holds is taken for the
// others, whether or not anything is on disk yet, and is free again once it lets go.
TEST(OutputClaims, AHeldStemIsTakenForEveryOtherDownloadUntilReleased) {
    ActiveDownloads active;
    trelvo_test::TempDir folder, elsewhere;
    auto first = active.claim(folder.path());
    EXPECT_EQ(clash_number(folder.path(), "B", &first), 1);
    auto second = active.claim(folder.path());
    EXPECT_EQ(clash_number(folder.path(), "B", &second), 2);
    std::ofstream(folder.path() / "B (3).mp4") << "x";  // on disk, held by none
    auto third = active.claim(folder.path());
    EXPECT_EQ(clash_number(folder.path(), "B", &third), 4);
    EXPECT_FALSE(third.add("B")) << "the first's";
    EXPECT_TRUE(third.add("B (4)")) << "its own";
    auto other_folder = active.claim(elsewhere.path());
    EXPECT_EQ(clash_number(elsewhere.path(), "B", &other_folder), 1);  // another folder's names are its own

    const struct {
        std::string name;
        bool others;  // covered by another download's stem, seen from the third
    } names[] = {{"B.mp4", true},           {"B.f137.mp4.part", true}, {"B (2).temp.mp4", true},
                 {"B (3).mp4", false},      {"B (4).mp4", false},      {"B0.mp4", false},
                 {"B (20).mp4", false},     {"B", true},               {"C.mp4", false}};
    for (const auto& n : names) EXPECT_EQ(third.others_cover(n.name), n.others) << n.name;
    EXPECT_FALSE(first.others_cover("B.mp4")) << "its own";

    std::vector<std::string> held;
    for (const auto& output : active.outputs())
        for (const auto& stem : output.stems) held.push_back(stem);
    std::ranges::sort(held);
    EXPECT_EQ(held, (std::vector<std::string>{"B", "B", "B (2)", "B (4)"}));

    {
        // Another title that begins with "B.": its files are its own, not streams of B.
        auto dotted = active.claim(folder.path());
        ASSERT_TRUE(dotted.add("B.x"));
        EXPECT_FALSE(dotted.others_cover("B.x.mp4"));
        EXPECT_TRUE(first.others_cover("B.x.f137.mp4"));
        EXPECT_FALSE(first.others_cover("B.y.mp4")) << "B's own";
        EXPECT_TRUE(dotted.others_cover("B.y.mp4")) << "B's, not B.x's";
    }
    first = OutputClaim();  // settled: its name is free, and its file on disk blocks it from now on
    EXPECT_FALSE(third.others_cover("B.mp4"));
    auto fourth = active.claim(folder.path());
    EXPECT_EQ(clash_number(folder.path(), "B", &fourth), 1);
    std::ofstream(folder.path() / "B.mp4") << "x";
    fourth = OutputClaim();
    auto fifth = active.claim(folder.path());
    EXPECT_EQ(clash_number(folder.path(), "B", &fifth), 5);
}

// Copies racing for one name, claim after claim: never two hold one stem at once.
TEST(OutputClaims, CopiesRacingForOneNameNeverShareIt) {
    trelvo_test::TempDir folder;
    std::mutex mutex;
    std::set<int> held;
    std::atomic<int> shared{0};
    auto copy = [&] {
        ActiveDownloads own;  // one copy's running downloads
        for (int i = 0; i < 300; ++i) {
            auto claim = own.claim(folder.path());
            const int n = clash_number(folder.path(), "B", &claim);
            {
                std::lock_guard lock(mutex);
                if (!held.insert(n).second) ++shared;
            }
            std::this_thread::yield();
            std::lock_guard lock(mutex);
            held.erase(n);  // before the claim lets go
        }
    };
    std::vector<std::thread> copies;
    for (int c = 0; c < 4; ++c) copies.emplace_back(copy);
    for (auto& t : copies) t.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_TRUE(fs::is_empty(folder.path())) << "every claim file went with its claim";
}

// Two copies of the application on one folder, each with its own running downloads
// (an ActiveDownloads each): a stem that one holds is taken for the other through
// its claim file, which goes when the claim is let go. A claim file that nobody
// holds (its copy was killed) blocks nothing; a file of that name that is not a
// claim blocks its stem and is left alone.
TEST(OutputClaims, HeldAcrossCopiesThroughLockedClaimFiles) {
    trelvo_test::TempDir folder;
    ActiveDownloads one, two;
    auto first = one.claim(folder.path());
    ASSERT_EQ(clash_number(folder.path(), "B", &first), 1);
    EXPECT_TRUE(fs::exists(folder.path() / "B.trelvo-claim"));
    auto second = two.claim(folder.path());
    EXPECT_EQ(clash_number(folder.path(), "B", &second), 2);
    EXPECT_FALSE(second.add("B"));
    EXPECT_TRUE(second.others_cover("B.mp4"));
    EXPECT_TRUE(second.others_cover("B.f137.mp4.part"));
    EXPECT_FALSE(second.others_cover("B (2).mp4")) << "its own";
    EXPECT_TRUE(first.others_cover("B (2).mp4"));
    EXPECT_FALSE(first.others_cover("B (3).mp4"));
    EXPECT_FALSE(first.others_cover("B.mp4")) << "its own";
    {
        auto dotted = two.claim(folder.path());
        ASSERT_TRUE(dotted.add("B.x"));
        EXPECT_TRUE(first.others_cover("B.x.mp4")) << "the title B.x's, in the other copy";
        EXPECT_FALSE(first.others_cover("B.y.mp4"));
    }
    EXPECT_FALSE(first.others_cover("B.x.mp4")) << "let go";

    first = OutputClaim();
    EXPECT_FALSE(fs::exists(folder.path() / "B.trelvo-claim"));
    auto third = two.claim(folder.path());
    EXPECT_EQ(clash_number(folder.path(), "B", &third), 1);
    third = OutputClaim();

    // Left by copies that were killed: unlocked, so taken over, and removed with the
    // claim. B itself is a file on disk now.
    std::ofstream(folder.path() / "B.mp4") << "x";
    std::ofstream(folder.path() / "B.trelvo-claim") << "A download of Trelvo writes under this name.\n";
    std::ofstream(folder.path() / "B (3).trelvo-claim") << "A download of Trelvo writes under this name.\n";
    auto fourth = one.claim(folder.path());
    EXPECT_EQ(clash_number(folder.path(), "B", &fourth), 3) << "B is on disk, B (2) is held";
    EXPECT_FALSE(fs::exists(folder.path() / "B.trelvo-claim")) << "passed over: let go";
    EXPECT_TRUE(fs::exists(folder.path() / "B (3).trelvo-claim"));
    fourth = OutputClaim();
    EXPECT_FALSE(fs::exists(folder.path() / "B (3).trelvo-claim"));

    // The user's own file of that name, and a link there: never a claim, never touched.
    std::ofstream(folder.path() / "C.trelvo-claim") << "my notes";
    fs::create_symlink(folder.path() / "elsewhere", folder.path() / "D.trelvo-claim");
    auto fifth = one.claim(folder.path());
    EXPECT_EQ(clash_number(folder.path(), "C", &fifth), 2);
    EXPECT_EQ(clash_number(folder.path(), "D", &fifth), 2);
    fifth = OutputClaim();
    EXPECT_EQ(read_all(folder.path() / "C.trelvo-claim"), "my notes");
    EXPECT_TRUE(fs::is_symlink(folder.path() / "D.trelvo-claim"));
    // A claim file's name is no stem on disk: its lock alone decides.
    std::ofstream(folder.path() / "E.trelvo-claim") << "A download of Trelvo writes under this name.\n";
    EXPECT_EQ(clash_number(folder.path(), "E"), 1);

    // Where no claim file can be made (here: its name would be too long), a stem is
    // still held in this copy.
    const std::string long_stem(250, 'L');
    auto here = one.claim(folder.path());
    auto beside = one.claim(folder.path());
    EXPECT_EQ(clash_number(folder.path(), long_stem, &here), 1);
    EXPECT_EQ(clash_number(folder.path(), long_stem, &beside), 2);
}

// A claim file a killed copy left (its lock went with it) is removed, and it alone:
// files of the user's of such names, whatever they hold (nothing included), are never
// taken for claims, keep their stems taken and stay as they were; a claim that a
// download holds, here or in a copy still running, stays too.
TEST(OutputClaims, OnlyClaimsThatKilledCopiesLeftAreRemoved) {
    trelvo_test::TempDir folder;
    const std::string text = "A download of Trelvo writes under this name.\n";
    const struct {
        std::string stem, held;
    } users[] = {{"Edge", ""}, {"Notes", "my notes"}, {"Longer", text + "and more"}, {"Cut", text.substr(0, 12)}};
    for (const auto& u : users) std::ofstream(folder.path() / (u.stem + ".trelvo-claim")) << u.held;
    std::ofstream(folder.path() / "target") << text;
    fs::create_symlink(folder.path() / "target", folder.path() / "Link.trelvo-claim");

    // Another copy holds "Killed" until it is killed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        ActiveDownloads other;
        auto claim = other.claim(folder.path());
        const int got = clash_number(folder.path(), "Killed", &claim);
        (void)!::write(ready[1], &got, sizeof got);
        ::pause();
        ::_exit(0);
    }
    int got = 0;
    ASSERT_EQ(::read(ready[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(got, 1);
    ActiveDownloads here;
    auto held = here.claim(folder.path());
    ASSERT_EQ(clash_number(folder.path(), "Held", &held), 1);
    EXPECT_EQ(remove_left_claims_in(folder.path()), 0) << "every claim is held";
    EXPECT_TRUE(fs::exists(folder.path() / "Killed.trelvo-claim"));
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
    ASSERT_EQ(read_all(folder.path() / "Killed.trelvo-claim"), text) << "the killed copy's claim is still there";

    EXPECT_EQ(remove_left_claims_in(folder.path()), 1);
    EXPECT_FALSE(fs::exists(folder.path() / "Killed.trelvo-claim"));
    EXPECT_TRUE(fs::exists(folder.path() / "Held.trelvo-claim"));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "Link.trelvo-claim"));
    EXPECT_EQ(read_all(folder.path() / "target"), text);
    for (const auto& u : users) {
        auto claim = here.claim(folder.path());
        EXPECT_EQ(clash_number(folder.path(), u.stem, &claim), 2) << u.stem << ": the user's file keeps its stem";
        claim = OutputClaim();
        EXPECT_TRUE(fs::exists(folder.path() / (u.stem + ".trelvo-claim"))) << u.stem;
        EXPECT_EQ(read_all(folder.path() / (u.stem + ".trelvo-claim")), u.held) << u.stem;
    }
    held = OutputClaim();
    EXPECT_FALSE(fs::exists(folder.path() / "Held.trelvo-claim"));
}

}  // namespace
}  // namespace trelvo_lib
