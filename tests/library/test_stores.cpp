// The JSON stores on real files: what each operation reads and writes, that a
// failed change leaves the file alone, that concurrent changes all land, and that
// a writer killed at any moment never leaves a half-written file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_client.hpp"
#include "library/downloads.hpp"
#include "json/json_file.hpp"
#include "library/playlist_store.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"
#include "library/store.hpp"
#include "test_ytdlp_support.hpp"
#include "wvshell/paths.hpp"

extern char** environ;

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, made by mkdtemp so parallel runs never share one, and deletes it
// with everything inside when the test ends.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must sit in a writable
        // buffer; the string's own data serves as that buffer.
        std::string pattern = (fs::temp_directory_path() / "trelvo-stores-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing inside a destructor; a folder that
        // cannot be removed is simply left behind.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets or removes one environment variable for a scope and puts back the earlier state afterwards:
// the earlier value if there was one, otherwise no variable at all.
class ScopedEnv {
public:
    // A null value removes the variable instead of setting it to an empty string.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Not owned: the name must outlive the object, which the string literals passed here do.
    const char* name_;
    // Empty when the variable did not exist before, so the destructor removes it again.
    std::optional<std::string> old_;
};

// Reads the whole file unchanged; a file that cannot be opened yields an empty string rather than
// an error.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes in place: the file is truncated and keeps its inode. This stands in for another writer or
// a damaged file, unlike the stores' rename-based rewrite.
void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A rewrite replaces the file by rename, so an unchanged inode proves "wrote nothing".
ino_t inode_of(const fs::path& p) {
    // The stat result goes unchecked; for a missing file the zeroed struct gives inode 0.
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// A name starting with a dot counts as a temporary of an unfinished replace, so an empty result
// means no temporary was left behind.
std::vector<fs::path> temp_files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path());
    return out;
}

// The id also serves as the URL, and description and image are null, so only id and title vary
// between test channels.
Channel channel(std::string id, std::string title = "Title") {
    return {id, std::move(title), id, std::nullopt, std::nullopt};
}

// Turns a store that cannot be created into an exception carrying the store's own message, which
// stops the test at that point.
template <class T>
std::shared_ptr<T> make(const fs::path& dir) {
    auto store = T::create_in(dir);
    if (!store) throw std::runtime_error(store.error().message);
    return *store;
}

// XDG_DATA_HOME points at a chain of folders that do not exist yet, so creating them is part of
// what construction must do.
TEST(StoreConstruction, FindsAndCreatesTheAppDataDirWithoutTouchingTheFile) {
    TempDir tmp;
    const fs::path xdg = tmp.path() / "deep" / "share";
    ScopedEnv env("XDG_DATA_HOME", xdg.c_str());
    // The data folder is the application id under XDG_DATA_HOME, for example
    // deep/share/app.trelvo.test.
    const wvshell::PathResolver paths("app.trelvo.test");

    auto store = Store::create(paths);
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_TRUE(fs::is_directory(xdg / "app.trelvo.test"));
    EXPECT_EQ((*store)->path(), xdg / "app.trelvo.test" / "channels.json");
    EXPECT_FALSE(fs::exists((*store)->path()));

    // The same directory again is no error, for every store.
    EXPECT_TRUE(PlaylistStore::create(paths));
    EXPECT_TRUE(SettingsStore::create(paths));
    EXPECT_TRUE(DownloadsStore::create(paths));
    EXPECT_TRUE(QueueStore::create(paths));
}

TEST(StoreConstruction, ReportsUnknownPathAndDirectoryFailures) {
    {
        // With neither XDG_DATA_HOME nor HOME set, no data folder can be derived, and creation
        // must fail instead of picking some other place.
        ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv no_home("HOME", nullptr);
        auto store = Store::create(wvshell::PathResolver("app.trelvo.test"));
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message, "unknown path");
    }
    TempDir tmp;
    write_bytes(tmp.path() / "file", "x");
    // The would-be parent is a regular file, so the folder cannot be created; only that some
    // message comes back is checked.
    auto blocked = DownloadsStore::create_in(tmp.path() / "file" / "data");
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().message.empty());
}

TEST(ChannelStore, FirstSaveCreatesTheFileAndKnownIdsAreNotUpdated) {
    TempDir tmp;
    auto store = make<Store>(tmp.path());
    auto none = store->get_channels();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // The expected bytes fix the format: two-space indent, fields in declaration order, an absent
    // description written as null, and no trailing newline.
    ASSERT_TRUE(store->save_channel({"https://c/1", "One", "https://c/1", std::nullopt, "img"}));
    EXPECT_EQ(read_bytes(store->path()),
              "[\n  {\n    \"id\": \"https://c/1\",\n    \"title\": \"One\",\n    \"url\": \"https://c/1\",\n"
              "    \"description\": null,\n    \"image\": \"img\"\n  }\n]");

    const auto before = read_bytes(store->path());
    const auto inode = inode_of(store->path());
    // Same id, new title: the first record wins, and since neither bytes nor inode change, the
    // file was not even rewritten.
    ASSERT_TRUE(store->save_channel(channel("https://c/1", "Another title")));
    EXPECT_EQ(read_bytes(store->path()), before);
    EXPECT_EQ(inode_of(store->path()), inode);
}

TEST(ChannelStore, FileThatCannotBeLookedAtIsAnErrorNotAnEmptyStore) {
    TempDir tmp;
    auto store = make<Store>(tmp.path());
    // A link to itself: stat fails, but not because the file is missing.
    fs::create_symlink(store->path().filename(), store->path());
    // A stat that fails for any reason other than a missing file must surface as an error, for
    // reads and changes alike, never as an empty list.
    EXPECT_FALSE(store->get_channels());
    EXPECT_FALSE(store->save_channel(channel("https://c/1", "One")));
    // The failed save must leave the link as it was rather than replace it with a regular file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(store->path())));
}

TEST(ChannelStore, RemoveTakesTheFirstMatchAndWritesNothingForAnUnknownId) {
    TempDir tmp;
    auto store = make<Store>(tmp.path());
    // Removing from a store with no file succeeds without creating the file.
    ASSERT_TRUE(store->remove_channel("nothing"));
    EXPECT_FALSE(fs::exists(store->path()));

    // The file is written by hand with a duplicate id "a", something save_channel itself never
    // produces, to show which duplicate a removal takes.
    write_bytes(store->path(), R"([{"id":"a","title":"first","url":"a"},{"id":"b","title":"b","url":"b"},)"
                               R"({"id":"a","title":"second","url":"a"}])");
    const auto inode = inode_of(store->path());
    ASSERT_TRUE(store->remove_channel("zzz"));
    EXPECT_EQ(inode_of(store->path()), inode);

    ASSERT_TRUE(store->remove_channel("a"));
    auto channels = store->get_channels();
    ASSERT_TRUE(channels);
    ASSERT_EQ(channels->size(), 2u);
    EXPECT_EQ((*channels)[0].id, "b");
    // The "second" record still sits after "b", so only the first "a" was removed and the order of
    // the rest was kept.
    EXPECT_EQ((*channels)[1].title, "second");
}

TEST(ChannelStore, DamagedFileFailsQueriesAndChangesAndIsNeverOverwritten) {
    TempDir tmp;
    auto store = make<Store>(tmp.path());
    // Three kinds of damage: an empty file, a record without a required field, and bytes the UTF-8
    // check rejects. Each expected text is the parser's message with its position.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[{\"id\":\"a\"}]", "missing field `title` at line 1 column 11"},
        {"[\"caf\xC3\"]", "stream did not contain valid UTF-8"},
    };
    for (const auto& [content, message] : cases) {
        SCOPED_TRACE(message);
        write_bytes(store->path(), content);
        auto read = store->get_channels();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, message);
        // A change parses the current file before writing, so it fails with the same message as
        // the read and does not replace the file with a fresh list.
        auto saved = store->save_channel(channel("new"));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, message);
        EXPECT_FALSE(store->remove_channel("a"));
        // After a failed read, save and remove, the damaged bytes are still exactly what was
        // written.
        EXPECT_EQ(read_bytes(store->path()), content);
    }
}

TEST(ChannelStore, RewriteDropsUnknownMembersAndKeepsTextIntact) {
    TempDir tmp;
    auto store = make<Store>(tmp.path());
    // Escaped quote and newline, non-ASCII text and an unknown nested member, all in one record
    // that the next save must carry over.
    write_bytes(store->path(), R"([{"id":"a","title":"Quote \" and\nline – Ünïcödé 日本","url":"a","extra":{"x":[1]}}])");
    ASSERT_TRUE(store->save_channel(channel("b")));
    const auto text = read_bytes(store->path());
    // The unknown member is dropped on rewrite, while the escaped and non-ASCII title survives the
    // write-and-read round trip.
    EXPECT_EQ(text.find("extra"), std::string::npos) << text;
    auto channels = store->get_channels();
    ASSERT_TRUE(channels);
    EXPECT_EQ((*channels)[0].title, "Quote \" and\nline – Ünïcödé 日本");
}

TEST(PlaylistStoreTest, SavesOnceRemovesFirstAndKeepsTheCount) {
    TempDir tmp;
    auto store = make<PlaylistStore>(tmp.path());
    // Every field set, including the count of 12, so the equality check below covers all of them.
    const Playlist playlist{"PL1", "List", "https://x/playlist?list=PL1", std::nullopt, "th", 12};
    ASSERT_TRUE(store->save_playlist(playlist));
    // A second save of PL1 with a new title and no count is ignored; the first version stays.
    ASSERT_TRUE(store->save_playlist({"PL1", "Renamed", "u", std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(store->save_playlist({"PL2", "Other", "u2", std::nullopt, std::nullopt, std::nullopt}));
    auto playlists = store->get_playlists();
    ASSERT_TRUE(playlists);
    ASSERT_EQ(playlists->size(), 2u);
    // Equality with the original shows that neither the new title nor the missing count replaced
    // it.
    EXPECT_EQ((*playlists)[0], playlist);

    const auto inode = inode_of(store->path());
    // As with channels, an unknown id leaves the same inode: nothing was written.
    ASSERT_TRUE(store->remove_playlist("unknown"));
    EXPECT_EQ(inode_of(store->path()), inode);
    ASSERT_TRUE(store->remove_playlist("PL1"));
    playlists = store->get_playlists();
    ASSERT_TRUE(playlists);
    ASSERT_EQ(playlists->size(), 1u);
    EXPECT_EQ((*playlists)[0].id, "PL2");
}

TEST(SettingsStoreTest, DefaultsAndChangesKeepTheOtherField) {
    TempDir tmp;
    auto store = make<SettingsStore>(tmp.path());
    auto defaults = store->get_settings();
    ASSERT_TRUE(defaults);
    // With no file yet, reading gives the default-constructed Settings rather than an error.
    EXPECT_EQ(*defaults, Settings{});

    // The file holds only one key, so the setter must keep it while adding the other.
    write_bytes(store->path(), R"({"enable_quality_selection": true})");
    // The directory is stored as given: relative and containing a space, with no check or
    // normalising.
    ASSERT_TRUE(store->set_download_directory("relative/ dir"));
    EXPECT_EQ(read_bytes(store->path()),
              "{\n  \"download_directory\": \"relative/ dir\",\n  \"enable_quality_selection\": true\n}");

    ASSERT_TRUE(store->set_enable_quality_selection(false));
    auto settings = store->get_settings();
    ASSERT_TRUE(settings);
    // The second setter changed only its own key; the directory from the first setter is still
    // there.
    EXPECT_EQ(*settings, (Settings{"relative/ dir", false}));
}

TEST(SettingsStoreTest, DamagedFileFailsChangesAndStaysAsItWas) {
    TempDir tmp;
    auto store = make<SettingsStore>(tmp.path());
    // A null where a boolean is expected makes the file unreadable as settings.
    const std::string damaged = R"({"enable_quality_selection": null})";
    write_bytes(store->path(), damaged);
    auto changed = store->set_download_directory("/x");
    ASSERT_FALSE(changed);
    // Changing the other field fails as well, because each setter first reads the whole settings.
    EXPECT_EQ(changed.error().message, "invalid type: null, expected a boolean at line 1 column 33");
    EXPECT_FALSE(store->set_enable_quality_selection(true));
    EXPECT_EQ(read_bytes(store->path()), damaged);
    // Saving whole settings does not read the file, so it repairs it.
    ASSERT_TRUE(store->save_settings(Settings{std::nullopt, true}));
    EXPECT_TRUE(store->get_settings());
}

TEST(DownloadsStoreTest, AddReplacesRemoveAlwaysRewritesAndLookUpByMember) {
    TempDir tmp;
    auto store = make<DownloadsStore>(tmp.path());
    // Unlike the channel store, removing from a missing file writes an empty object.
    ASSERT_TRUE(store->remove_download("nothing"));
    EXPECT_EQ(read_bytes(store->path()), "{}");

    // Records are keyed by video id: a later add with "v1" replaces the earlier one, and the path
    // becomes "/new".
    ASSERT_TRUE(store->add_download({"v1", "c", "/old", "2024-01-01T00:00:00+00:00"}));
    ASSERT_TRUE(store->add_download({"v2", "adhoc", "/two", "2024-01-02T00:00:00+00:00"}));
    ASSERT_TRUE(store->add_download({"v1", "c", "/new", "2024-01-03T00:00:00+00:00"}));
    auto path = store->get_download_path("v1");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "/new");
    // An unknown id is a successful lookup with an empty result, not an error.
    auto missing = store->get_download_path("v3");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    const auto before = store->get_downloads();
    const auto inode = inode_of(store->path());
    // Removing an unknown id still rewrites the file (new inode), but the records stay the same.
    ASSERT_TRUE(store->remove_download("v3"));
    EXPECT_NE(inode_of(store->path()), inode);
    EXPECT_EQ(store->get_downloads(), before);

    ASSERT_TRUE(store->remove_download("v1"));
    auto downloads = store->get_downloads();
    ASSERT_TRUE(downloads);
    EXPECT_EQ(downloads->size(), 1u);
    EXPECT_TRUE(downloads->contains("v2"));
}

// The store keeps the records it read; every answer must still be the file's as it is now.
TEST(DownloadsStoreTest, LookUpsFollowEveryChangeOfTheFile) {
    // One record keyed "v". The two paths used, "/aaaa" and "/bbbb", have the same length, so the
    // file size cannot betray the change.
    const auto record = [](const std::string& path) {
        return R"({"v":{"video_id":"v","channel_id":"c","file_path":")" + path +
               R"(","downloaded_at":"2024-01-01T00:00:00+00:00"}})";
    };
    // A way the file changes behind the store, and the path the lookup must then report.
    struct Case {
        const char* name;
        bool settle;  // the first version is old enough to be kept before the change
        std::function<void(const fs::path&)> change;
        // Empty when the file is gone and the lookup must find nothing.
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same size, times put back", true,
         [&](const fs::path& file) {
             // The in-place rewrite keeps inode and size, and the times restored below make the
             // modification time equal too, so none of these can reveal the change.
             struct stat st{};
             ::stat(file.c_str(), &st);
             write_bytes(file, record("/bbbb"));
             // utimensat takes access time first, then modification time.
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, file.c_str(), times, 0);
         },
         "/bbbb"},
        {"replaced by another writer", true, [&](const fs::path& file) { ASSERT_TRUE(replace_file(file, record("/bbbb"))); },
         "/bbbb"},
        {"removed", true, [](const fs::path& file) { fs::remove(file); }, std::nullopt},
        {"rewritten in place right after the read", false,
         [&](const fs::path& file) { write_bytes(file, record("/bbbb")); }, "/bbbb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto store = make<DownloadsStore>(tmp.path());
        write_bytes(store->path(), record("/aaaa"));
        // Past the bound within which a version counts as possibly still being written.
        if (c.settle) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Two reads, so the second may be answered from what the store kept after the first.
        for (int i = 0; i < 2; ++i) {
            auto first = store->get_download_path("v");
            ASSERT_TRUE(first);
            EXPECT_EQ(*first, "/aaaa");
        }
        // The change comes after the store has read the first version, so any stale answer would
        // show below.
        c.change(store->path());
        auto after = store->get_download_path("v");
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, c.expected);
        auto all = store->get_downloads();
        ASSERT_TRUE(all);
        // The full listing must agree with the lookup: one record, or none after removal.
        EXPECT_EQ(all->size(), c.expected ? 1u : 0u);
    }
}

TEST(AtomicReplace, FailedReplaceLeavesTargetAndNoTemporary) {
    TempDir tmp;
    // rename() cannot put a file over a non-empty directory: the last step fails,
    // after the temporary file was fully written.
    const fs::path target = tmp.path() / "queue.json";
    fs::create_directory(target);
    write_bytes(target / "inside", "keep");
    // The target is a non-empty folder, so the final rename cannot succeed.
    auto replaced = replace_file(target, "[]");
    ASSERT_FALSE(replaced);
    EXPECT_FALSE(replaced.error().message.empty());
    EXPECT_EQ(read_bytes(target / "inside"), "keep");
    // The fully written temporary was deleted after the failed rename.
    EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

TEST(AtomicReplace, UnwritableFolderFailsTheChangeAndKeepsTheFile) {
    // Permission bits do not stop root, so the unwritable folder below would not cause a failure.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    TempDir tmp;
    auto store = make<Store>(tmp.path());
    ASSERT_TRUE(store->save_channel(channel("a")));
    const auto before = read_bytes(store->path());
    // Read and search only: the existing file stays readable, but no temporary can be created
    // beside it.
    fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = store->save_channel(channel("b"));
    // Permissions are restored before any assertion, so a failed one cannot leave behind a folder
    // that TempDir could not delete.
    fs::permissions(tmp.path(), fs::perms::owner_all);
    ASSERT_FALSE(saved);
    // The message is the system's text for EACCES.
    EXPECT_EQ(saved.error().message, "Permission denied");
    EXPECT_EQ(read_bytes(store->path()), before);
}

TEST(AtomicReplace, NewFilesGetDefaultPermissionsAndExistingOnesKeepTheirs) {
    TempDir tmp;
    // A known umask makes the new file's mode predictable: 0666 with the 022 bits cleared gives
    // the expected 0644.
    const mode_t mask = ::umask(022);
    const fs::path file = tmp.path() / "settings.json";
    ASSERT_TRUE(replace_file(file, "{}"));
    struct stat st{};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(replace_file(file, "[]"));
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_bytes(file), "[]");
    ::umask(mask);
}

TEST(StoreConcurrency, ChangesFromManyThreadsAllLandAndReadersNeverSeeHalfAFile) {
    TempDir tmp;
    // Two stores of one file must share its lock, as two parts of the program might.
    auto first = make<Store>(tmp.path());
    auto second = make<Store>(tmp.path());
    auto downloads = make<DownloadsStore>(tmp.path());
    // 16 threads times 50 changes gives 800 channels and 800 download records, which the counts at
    // the end must match.
    constexpr int kThreads = 16;
    constexpr int kEach = 50;

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Reads all the while the writers run; any read that fails, such as one that met a
    // half-written file, counts as a failure.
    std::thread reader([&] {
        while (!done) {
            if (!first->get_channels()) ++failures;
            if (!downloads->get_downloads()) ++failures;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // Odd threads use one store and even threads the other, so two store objects write the
            // same file at once.
            const auto& store = t % 2 ? first : second;
            for (int i = 0; i < kEach; ++i) {
                // Ids such as "3-17" are unique per thread and step, so every save adds a record
                // and none is ignored as known.
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                if (!store->save_channel(channel(id))) ++failures;
                if (!downloads->add_download({id, "c", "/f/" + id, "t"})) ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    // Set only after all writers have joined, so the reader covers the whole writing period.
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    auto channels = first->get_channels();
    ASSERT_TRUE(channels);
    // All 800 present means no change overwrote another with an older list.
    EXPECT_EQ(channels->size(), static_cast<std::size_t>(kThreads * kEach));
    auto records = downloads->get_downloads();
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), static_cast<std::size_t>(kThreads * kEach));
    // No temporary is left once all writes are done.
    EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

// Kills the child on every way out of the test.
class Child {
public:
    // Owns one child process. kill() sends SIGKILL and reaps it, then sets the pid to -1, so the
    // destructor after an explicit kill does nothing.
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(); }
    // Returns the waitpid status; after the first kill it returns 0.
    int kill() {
        int status = 0;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return status;
    }

private:
    pid_t pid_;
};

TEST(StoreCrashSafety, WriterKilledAtRandomMomentsNeverLeavesAHalfWrittenFile) {
    TempDir tmp;
    // A helper program given the folder as its only argument. The checks below require every
    // version of its two files to parse whole, with 200 queue items and "seed" as the first
    // channel.
    const std::string tool = std::string(TRELVO_TEST_TOOLS_DIR) + "/store_writer";
    ASSERT_TRUE(fs::exists(tool)) << tool;
    // Randomly seeded, so each run kills at different moments.
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 30000);
    // Temporaries that kills left; each writer sweeps those of the round before as it starts.
    std::size_t interrupted = 0;

    // Even rounds kill after a random 0 to 30 ms; odd rounds kill as soon as a temporary shows
    // that a write is under way.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int out[2];
        // O_CLOEXEC keeps both ends out of the child; only the end duplicated onto its standard
        // output gets through, because dup2 clears the flag on the copy.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string dir = tmp.path().string();
        char* argv[] = {const_cast<char*>(tool.c_str()), dir.data(), nullptr};
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ASSERT_EQ(spawned, 0);
        // Wrapped right away, so every ASSERT that leaves the round early still kills and reaps
        // the writer.
        Child child(pid);

        // Wait until both files exist. Then either let it write for a random while,
        // or kill it as soon as a new temporary file shows that a write is under way.
        char ready[6] = {};
        // Blocks until the writer reports "ready\n", which means both files exist.
        const ssize_t got = ::read(out[0], ready, 6);
        ::close(out[0]);
        // A failed read (-1) counts as zero bytes and then fails the comparison.
        ASSERT_EQ(std::string(ready, got > 0 ? got : 0), "ready\n");
        if (round % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        } else {
            // The five-second deadline ends the busy wait even if no temporary ever appears.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (temp_files_in(tmp.path()).empty() && std::chrono::steady_clock::now() < deadline) {
            }
        }
        // A writer that had already exited would not be signalled, and its round would test no
        // interrupted write.
        const int status = child.kill();
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;

        // Counts temporaries now, before the next writer starts and sweeps them.
        interrupted += temp_files_in(tmp.path()).size();

        // Either the old or the new version must be there, complete: a partial file fails to parse
        // or has fewer than 200 items.
        auto queue = parse_queue_items(read_bytes(tmp.path() / "queue.json"));
        ASSERT_TRUE(queue) << queue.error().message;
        ASSERT_EQ(queue->size(), 200u);
        auto channels = parse_channels(read_bytes(tmp.path() / "channels.json"));
        ASSERT_TRUE(channels) << channels.error().message;
        EXPECT_EQ((*channels)[0].id, "seed");
    }
    // Temporaries of interrupted writes prove that kills landed inside writes.
    EXPECT_GE(interrupted, 5u);
}


// Whole copies of the application on one data folder, as a user who starts it twice
// gets them: the copy that serves the queue rewrites queue.json for every line its
// download prints, while the other changes the queue and the settings.
class SharedDataFolder : public ::testing::Test {
protected:
    using Json = nlohmann::json;
    // Prefix of every watch URL; the fake downloader's answers and the recorded calls are matched
    // by the full URL.
    static inline const std::string kWatch = "https://www.youtube.com/watch?v=";

    trelvo_test::TempDir home;
    // The data folder a host started with this home uses, named after TRELVO_IDENTIFIER.
    fs::path data = home.path() / TRELVO_IDENTIFIER;
    fs::path videos = home.path() / "Videos";
    // The fake downloader is placed in the data folder, and respond() chooses what it does for
    // each URL.
    trelvo_test::FakeYtDlp fake{data / "yt-dlp"};

    void SetUp() override {
        trelvo_test::write_text(data / "ffmpeg", "");  // present: no installation
        fs::create_directories(videos);
    }
    // Reports a failed reply as a test failure but still returns the flag, so callers count only
    // acknowledged changes.
    static bool ok(trelvo_test::HostProcess& host, const std::string& cmd, const Json& args) {
        const auto reply = host.call(cmd, args);
        EXPECT_TRUE(reply.value("ok", false)) << cmd << ": " << reply.dump();
        return reply.value("ok", false);
    }
    // The fields add_to_queue needs, all derived from the one id.
    static Json entry(const std::string& id) {
        return {{"videoId", id},         {"videoUrl", kWatch + id}, {"videoTitle", "Title " + id},
                {"channelId", "UC1"}, {"channelName", "Chan"}};
    }
    // One scripted answer for a URL: its steps in order, then exit status 0.
    static Json download(const std::string& id, std::vector<Json> steps) {
        return {{"operand", kWatch + id}, {"steps", steps}, {"exit", 0}};
    }
    std::optional<QueueItem> queued(const std::string& id) const {
        // A new store on every call reads the file as it is now; value() throws if the store
        // cannot be created. A failed read counts as absent.
        auto items = QueueStore::create_in(data).value()->get_raw_queue();
        if (!items) return std::nullopt;
        for (const auto& item : *items)
            if (item.video_id == id) return item;
        return std::nullopt;
    }
    // Polls the files, the one thing both copies share.
    static bool eventually(const std::function<bool()>& done) {
        // Up to 60 seconds, checking every 20 ms.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(SharedDataFolder, EveryAcknowledgedChangeOfEitherCopyIsKept) {
    const fs::path pid_file = home.path() / "fake.pid";
    // Far more lines than the test takes to run: the download prints until it is killed.
    fake.respond(Json::array({download("long", {{{"pid", pid_file.string()}}, {{"progress", 10000000}}})}));
    trelvo_test::HostProcess serving(home.path());
    ASSERT_TRUE(ok(serving, "set_download_directory", {{"directory", videos.string()}}));
    ASSERT_TRUE(ok(serving, "add_to_queue", entry("long")));
    // Waits until the progress line shows the download is running, so the second copy starts while
    // the first serves the queue.
    ASSERT_TRUE(eventually([&] {
        auto item = queued("long");
        return item && item->progress.ends_with("of 1.00MiB at 1.00MiB/s");
    })) << serving.stderr_text();
    // Started only now, so it finds the queue already served by the first copy.
    trelvo_test::HostProcess other(home.path());

    // The serving copy changes the download folder meanwhile; the other copy the
    // quality flag: each setter rewrites both keys, so a lost change shows.
    std::string last_directory;
    // last_directory is set only by this thread and read only after join, and only acknowledged
    // settings move it.
    std::thread settings_of_serving([&] {
        for (int i = 0; i < 60; ++i) {
            const std::string directory = (videos / ("d" + std::to_string(i))).string();
            if (ok(serving, "set_download_directory", {{"directory", directory}})) last_directory = directory;
        }
    });
    // Starts with the running download and then follows every acknowledged add and remove.
    std::set<std::string> expected = {"long"};
    bool last_quality = false;
    for (int i = 0; i < 150; ++i) {
        const std::string id = "b" + std::to_string(i);
        if (ok(other, "add_to_queue", entry(id))) expected.insert(id);
        // Every third step removes the entry added just before: at i=2 it removes b1, at i=5 b4.
        if (i % 3 == 2) {
            const std::string gone = "b" + std::to_string(i - 1);
            if (ok(other, "remove_from_queue", {{"videoId", gone}})) expected.erase(gone);
        }
        // Every fifth step sets the flag, true when i is a multiple of 10; the last such step is
        // i=145, which sets false.
        if (i % 5 == 0 && ok(other, "set_enable_quality_selection", {{"enabled", i % 10 == 0}}))
            last_quality = i % 10 == 0;
    }
    settings_of_serving.join();
    auto item = queued("long");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->status, QueueItemStatus::Downloading) << "the download ran all along";

    // The fake downloader wrote its own pid; killing it ends the download, so the serving copy
    // stops rewriting queue.json before the final read.
    const int ytdlp = std::stoi(trelvo_test::read_text(pid_file));
    ASSERT_GT(ytdlp, 0);
    ::kill(ytdlp, SIGKILL);
    // Waits for the serving copy to record the end of the download, its last write.
    ASSERT_TRUE(eventually([&] {
        auto now = queued("long");
        return now && now->status != QueueItemStatus::Downloading;
    }));

    auto items = QueueStore::create_in(data).value()->get_raw_queue();
    ASSERT_TRUE(items) << items.error().message;
    std::set<std::string> ids;
    for (const auto& q : *items) ids.insert(q.video_id);
    EXPECT_EQ(ids, expected);
    // Equal sizes mean no id appears twice.
    EXPECT_EQ(items->size(), ids.size()) << "an entry twice";
    auto settings = SettingsStore::create_in(data).value()->get_settings();
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->download_directory, std::optional<std::string>(last_directory));
    EXPECT_EQ(settings->enable_quality_selection, last_quality);
}

// A "queue.lock" that cannot be locked says nothing of another copy: the queue is
// served under the data folder's lock, and the reason is said once however often
// the worker looks again.
TEST_F(SharedDataFolder, AQueueLockThatCannotBeTakenIsSaidOnceAndTheQueueIsServed) {
    // A folder cannot be opened as a lock file, so taking this lock fails with "Is a directory".
    fs::create_directories(data / "queue.lock");
    // Two downloads, each writing an mp4 file, so the worker must pick the queue up twice.
    fake.respond(Json::array({download("q1", {{{"write", "mp4"}}}), download("q2", {{{"write", "mp4"}}})}));
    trelvo_test::HostProcess host(home.path());
    ASSERT_TRUE(ok(host, "set_download_directory", {{"directory", videos.string()}}));
    // One at a time: each entry must be completed before the next is added, so the worker looks at
    // the lock again for the second.
    for (const std::string id : {"q1", "q2"}) {
        ASSERT_TRUE(ok(host, "add_to_queue", entry(id)));
        ASSERT_TRUE(eventually([&] {
            auto item = queued(id);
            return item && item->status == QueueItemStatus::Completed;
        })) << id << ": " << host.stderr_text();
    }
    const std::string err = host.stderr_text();
    // The expected text names the lock path and the reason the system gave.
    const std::string told = "Cannot lock the download queue's \"" + (data / "queue.lock").string() +
                             "\" (Is a directory); this copy serves the queue under the lock of its data folder.";
    EXPECT_NE(err.find(told), std::string::npos) << err;
    // When the text is found, equal first and last positions mean it appears exactly once.
    EXPECT_EQ(err.find(told), err.rfind(told)) << "said more than once";
    // The failed lock must not be taken as a sign of another copy.
    EXPECT_EQ(err.find("Another copy"), std::string::npos) << err;
}

// Changes of a store whose lock another process holds wait without holding the
// threads that every command needs: with far more of them waiting than the blocking
// pool has threads, the other stores' commands answer while the lock is still held,
// and once it is let go every waiting change lands.
TEST_F(SharedDataFolder, ALockHeldElsewhereHoldsUpOnlyTheChangesOfItsStore) {
    trelvo_test::HostProcess host(home.path());
    ASSERT_TRUE(ok(host, "set_download_directory", {{"directory", videos.string()}}));
    // Holds the queue file's lock from this test process, so each queue change of the host must
    // wait.
    trelvo_test::LockFileHolder holder(data / "queue.json.lock");
    ASSERT_TRUE(holder.held());

    // 32 waiting changes, far more than the blocking pool has threads.
    constexpr int kWaiting = 32;
    std::set<int> adds;
    // send returns the request id without waiting for the reply.
    for (int i = 0; i < kWaiting; ++i) adds.insert(host.send("add_to_queue", entry("w" + std::to_string(i))));
    const int settings = host.send("get_settings");
    const int channels = host.send("get_channels");
    const Json settings_reply = host.wait_reply(settings, std::chrono::seconds(60));
    const Json channels_reply = host.wait_reply(channels, std::chrono::seconds(60));
    // Answered while every change still waits for the lock.
    auto answered_adds = [&] {
        int n = 0;
        for (const auto& line : host.lines()) {
            // Parsing without exceptions turns lines that are not JSON into a discarded value,
            // which the checks that follow skip.
            const Json j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("id") && adds.contains(j["id"].get<int>())) ++n;
        }
        return n;
    };
    EXPECT_EQ(answered_adds(), 0) << "the other commands waited for the queue's changes";
    EXPECT_EQ(settings_reply["result"]["download_directory"], videos.string()) << settings_reply.dump();
    EXPECT_EQ(channels_reply["result"], Json::array()) << channels_reply.dump();
    // No queue file yet: no add got past the lock.
    EXPECT_FALSE(fs::exists(data / "queue.json")) << "a change went past the lock";

    holder.release();
    // After the release, every add that waited is acknowledged.
    for (const int id : adds) EXPECT_TRUE(host.wait_reply(id)["ok"].get<bool>()) << host.wait_reply(id).dump();
    auto items = QueueStore::create_in(data).value()->get_raw_queue();
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(items->size(), static_cast<std::size_t>(kWaiting)) << "a waiting change was lost";
}

// A lock that stays held fails the change after a while, with a text that names the
// store and its holder, and leaves the file as it was; other stores go on meanwhile.
TEST_F(SharedDataFolder, ALockThatStaysHeldFailsTheChangeAndSaysWhoHoldsIt) {
    trelvo_test::HostProcess host(home.path());
    ASSERT_TRUE(ok(host, "set_download_directory", {{"directory", videos.string()}}));
    const std::string before = trelvo_test::read_text(data / "settings.json");
    trelvo_test::LockFileHolder holder(data / "settings.json.lock");
    ASSERT_TRUE(holder.held());

    // Sent without waiting; it blocks on the held settings lock.
    const int change = host.send("set_enable_quality_selection", {{"enabled", true}});
    // Meanwhile a queue change, which uses another lock, must complete.
    EXPECT_TRUE(ok(host, "add_to_queue", entry("other"))) << "another store's change waited too";
    const Json reply = host.wait_reply(change, std::chrono::seconds(60));
    EXPECT_EQ(reply["error"], "Another copy of the application holds settings.json (its lock file \"" +
                                  (data / "settings.json.lock").string() + "\" is taken); the change was not made.")
        << reply.dump();
    // The failed change left settings.json byte for byte as it was.
    EXPECT_EQ(trelvo_test::read_text(data / "settings.json"), before);
    holder.release();
    EXPECT_TRUE(ok(host, "set_enable_quality_selection", {{"enabled", true}})) << "the store works once the lock is free";
}

// With "queue.lock" a folder, two copies on one data folder still have one server:
// each entry is downloaded once, never re-queued by a copy that took another's
// running download for a stale one.
TEST_F(SharedDataFolder, AQueueLockFolderStillLetsOneCopyServe) {
    fs::create_directories(data / "queue.lock");
    const std::vector<std::string> ids = {"s1", "s2", "s3", "s4", "s5", "s6"};
    Json answers = Json::array();
    // Half a second of sleep per download keeps each one running long enough for the other copy to
    // see it in progress.
    for (const auto& id : ids) answers.push_back(download(id, {{{"sleep", 0.5}}, {{"write", "mp4"}}}));
    fake.respond(answers);
    // Each copy's standard error apart (by default both log beside their one home).
    const fs::path logs[] = {home.path() / "first.log", home.path() / "second.log"};
    // Each copy gets its own log file as standard error; the parent's copies are closed once both
    // hosts have started.
    auto log_fd = [](const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); };
    const int first_log = log_fd(logs[0]), second_log = log_fd(logs[1]);
    trelvo_test::HostProcess first(home.path(), {}, TRELVO_HOST_PATH, {}, first_log);
    trelvo_test::HostProcess second(home.path(), {}, TRELVO_HOST_PATH, {}, second_log);
    ::close(first_log);
    ::close(second_log);
    // Reads a copy's log as it stands at the moment of the call.
    auto said = [&](int copy) { return trelvo_test::read_text(logs[copy]); };
    ASSERT_TRUE(ok(first, "set_download_directory", {{"directory", videos.string()}}));
    // Even entries go to the first copy and odd ones to the second, so both copies add to the
    // queue.
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(ok(i % 2 ? second : first, "add_to_queue", entry(ids[i])));
    for (const auto& id : ids)
        ASSERT_TRUE(eventually([&] {
            auto item = queued(id);
            return item && item->status == QueueItemStatus::Completed;
        })) << id << ": " << said(0) << said(1);

    std::map<std::string, int> runs;
    // The last argument of each recorded call is the URL, so this counts downloads per entry.
    for (const auto& call : fake.calls()) ++runs[call.back()];
    for (const auto& id : ids) EXPECT_EQ(runs[kWatch + id], 1) << id << " downloaded more than once";
    const std::string leaves = "Another copy of the application is serving the download queue";
    const bool first_leaves = said(0).find(leaves) != std::string::npos;
    const bool second_leaves = said(1).find(leaves) != std::string::npos;
    // Exactly one of the two logs says it leaves the queue to another copy.
    EXPECT_NE(first_leaves, second_leaves) << "not exactly one copy serves:\n" << said(0) << "\n" << said(1);
}

}  // namespace
}  // namespace trelvo_lib
