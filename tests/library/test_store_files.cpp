// What stands where a store file should be: a FIFO or a device is refused by name
// without blocking, and commands keep flowing; a file is read to its very end,
// whatever size it reported when it was opened.
#include "host_client.hpp"
#include "json/json_file.hpp"
#include "library/store.hpp"
#include "library/video_cache.hpp"
#include "tools/launch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

using namespace trelvo_test;
namespace fs = std::filesystem;

TEST(StoreFiles, AFifoInAStoresPlaceIsRefusedAndCommandsKeepFlowing) {
    TempDir home;
    HostProcess host(home.path());
    const fs::path data = host.data_dir();
    fs::create_directories(data);
    const fs::path fifo = data / "channels.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // More reads than the runtime has threads of either kind: none may hold one.
    std::vector<int> reads;
    for (int i = 0; i < 40; ++i) reads.push_back(host.send("get_channels"));
    const int settings = host.send("get_settings");
    for (int id : reads) {
        const Json reply = host.wait_reply(id, std::chrono::seconds(20));
        EXPECT_FALSE(reply["ok"].get<bool>());
        EXPECT_EQ(reply["error"], fifo.string() + " is not a regular file");
    }
    EXPECT_TRUE(host.wait_reply(settings, std::chrono::seconds(20))["ok"].get<bool>());

    // The file-system plug-in: a device that never ends and a FIFO that never answers.
    for (const fs::path& path : {fs::path("/dev/zero"), fifo}) {
        const Json reply = host.wait_reply(host.send("plugin:fs|read_text_file", {{"path", path.string()}}),
                                           std::chrono::seconds(20));
        EXPECT_FALSE(reply["ok"].get<bool>()) << path;
        EXPECT_EQ(reply["error"], "failed to read " + path.string() + ": not a regular file");
    }
    EXPECT_EQ(host.finish(std::chrono::seconds(20)), 0);
}

TEST(StoreFiles, AFileIsReadToItsEnd) {
    TempDir dir;
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 12288u, 16385u, 1u << 20}) {
        std::string content(size, 'x');
        for (std::size_t i = 0; i < size; i += 7) content[i] = static_cast<char>('a' + i % 26);
        const fs::path file = dir.path() / "f";
        std::ofstream(file, std::ios::binary) << content;
        auto read = trelvo_lib::read_file_bytes(file);
        ASSERT_TRUE(read && *read) << size;
        EXPECT_EQ((*read)->size(), size);
        EXPECT_TRUE(**read == content) << size;
    }
}

// The extreme case of a file that grows after it was opened: it reports a size
// of 0, and its whole content arrives only by reading on to the end.
TEST(StoreFiles, AFileLargerThanItsReportedSizeIsReadWhole) {
    ASSERT_EQ(::setenv("TRELVO_TEST_BIG", std::string(100000, 'v').c_str(), 1), 0);
    std::string expected;
    for (char** e = environ; *e; ++e) (expected += *e) += '\0';
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The shell stays (the sleep is not its last command), its environment in place.
    auto pid = trelvo_lib::launch_child("/bin/sh", {"-c", "echo ready; sleep 60; true"},
                                        {trelvo_lib::kChildNull, ready[1], trelvo_lib::kChildInherit});
    ::unsetenv("TRELVO_TEST_BIG");
    ::close(ready[1]);
    ASSERT_TRUE(pid) << pid.error().message;
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);  // running, past its exec
    ::close(ready[0]);

    const fs::path environ_file = "/proc/" + std::to_string(*pid) + "/environ";
    struct stat st;
    ASSERT_EQ(::stat(environ_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    auto read = trelvo_lib::read_file_bytes(environ_file);
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    ASSERT_TRUE(read && *read) << (read ? "" : read.error().message);
    EXPECT_EQ((*read)->size(), expected.size());
    EXPECT_TRUE(**read == expected);
}

// A change killed between writing its replacement and the rename leaves the
// replacement behind; the next start of a store removes those of ended processes.
TEST(StoreFiles, ReplacementsLeftByEndedProcessesAreSweptWhenAStoreIsCreated) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path cache = data / "video_cache";
    fs::create_directories(cache);
    // A pid that has certainly ended: our own child, waited for.
    auto ended = trelvo_lib::launch_child("/bin/true", {}, {});
    ASSERT_TRUE(ended);
    ::waitpid(*ended, nullptr, 0);
    const std::string dead = std::to_string(*ended), own = std::to_string(::getpid());

    struct Case {
        fs::path file;
        bool swept;
    } cases[] = {
        {data / (".channels.json." + dead + ".0.tmp"), true},
        {data / (".channels.json." + dead + ".17.tmp"), true},
        {cache / (".123.json." + dead + ".3.tmp"), true},
        {data / (".channels.json." + own + ".4.tmp"), false},  // a change of ours under way
        {data / ".channels.json.1.0.tmp", false},                // a live process's
        {data / (".notes.txt." + dead + ".0.tmp"), false},       // not a store of ours
        {data / (".channels.json.x" + dead + ".0.tmp"), false},
        {data / (".channels.json." + dead + ".tmp"), false},
        {data / "channels.json", false},
    };
    for (const auto& c : cases) std::ofstream(c.file) << "[]";
    ASSERT_TRUE(trelvo_lib::Store::create_in(data));
    ASSERT_TRUE(trelvo_lib::VideoCache::create_in(data));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), !c.swept) << c.file;
}
