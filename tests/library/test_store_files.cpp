// What stands where a store file should be: a FIFO or a device is refused by name
// without blocking, and commands keep flowing; a file is read to its very end,
// whatever size it reported when it was opened.
#include "host_client.hpp"
#include "json/json_file.hpp"
#include "commands/store_change.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"
#include "library/store.hpp"
#include "library/video_cache.hpp"
#include "tools/launch.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <functional>
#include <memory>
#include <set>

using namespace trelvo_test;
namespace fs = std::filesystem;

TEST(StoreFiles, AFifoInAStoresPlaceIsRefusedAndCommandsKeepFlowing) {
    struct Case {
        const char* file;
        const char* reader;  // a command that reads that store
        Json args;
        const char* other;  // a command on another store, which must keep answering
    } cases[] = {
        {"channels.json", "get_channels", Json::object(), "get_settings"},
        {"queue.json", "get_queue", Json::object(), "get_settings"},
        {"queue.json", "add_to_queue",
         {{"videoId", "v"}, {"videoUrl", "u"}, {"videoTitle", "t"}, {"channelId", "c"}, {"channelName", "n"}},
         "get_channels"},
        {"settings.json", "delete_orphan_files", Json::object(), "get_queue"},
        {"downloads.json", "get_adhoc_downloads", Json::object(), "get_settings"},
    };
    for (const auto& c : cases) {
        TempDir home;
        HostProcess host(home.path());
        const fs::path data = host.data_dir();
        fs::create_directories(data);
        const fs::path fifo = data / c.file;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

        // More reads than the runtime has threads of either kind: none may hold one.
        std::vector<int> reads;
        for (int i = 0; i < 40; ++i) reads.push_back(host.send(c.reader, c.args));
        const int other = host.send(c.other);
        for (int id : reads) {
            const Json reply = host.wait_reply(id, std::chrono::seconds(20));
            EXPECT_FALSE(reply["ok"].get<bool>()) << c.reader;
            EXPECT_EQ(reply["error"], fifo.string() + " is not a regular file") << c.reader;
        }
        EXPECT_TRUE(host.wait_reply(other, std::chrono::seconds(20))["ok"].get<bool>()) << c.other;

        if (std::string_view(c.file) == "channels.json") {
            // The file-system plug-in: a device that never ends and a FIFO that never answers.
            for (const fs::path& path : {fs::path("/dev/zero"), fifo}) {
                const Json reply = host.wait_reply(
                    host.send("plugin:fs|read_text_file", {{"path", path.string()}}), std::chrono::seconds(20));
                EXPECT_FALSE(reply["ok"].get<bool>()) << path;
                EXPECT_EQ(reply["error"], "failed to read " + path.string() + ": not a regular file");
            }
        }
        EXPECT_EQ(host.finish(std::chrono::seconds(20)), 0) << c.file;
    }
}

// Another program holding the file map's database locked keeps each look-up waiting
// (up to SQLite's busy timeout of 5 s) on the thread that runs it. More look-ups than
// the runtime has workers must leave them free: a command on another store answers
// before any look-up does.
TEST(StoreFiles, ALockedFileMapHoldsNoWorkerOfTheRuntime) {
    TempDir home;
    HostProcess host(home.path());
    ASSERT_TRUE(host.call("get_settings")["ok"].get<bool>());  // started, the database created
    const fs::path database = host.data_dir() / "file_mapping.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    // The runtime has a worker per core (at least 4) and 16 blocking threads.
    struct Call {
        const char* cmd;
        Json args;
    } const calls[] = {{"is_video_downloaded", {{"videoId", "a"}}}, {"has_mp3_file", {{"videoId", "b"}}},
                       {"get_download_path", {{"videoId", "c"}}}};
    std::set<int> waiting;
    for (int i = 0; i < 12; ++i) waiting.insert(host.send(calls[i % 3].cmd, calls[i % 3].args));
    const int settings = host.send("get_settings");
    EXPECT_TRUE(host.wait_reply(settings, std::chrono::seconds(20))["ok"].get<bool>());
    for (const auto& line : host.lines()) {
        const Json reply = Json::parse(line, nullptr, false);
        if (reply.is_object() && reply.contains("id")) {
            EXPECT_FALSE(waiting.contains(reply["id"].get<int>())) << "answered before the settings: " << line;
        }
    }

    ASSERT_EQ(sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int id : waiting) EXPECT_TRUE(host.wait_reply(id, std::chrono::seconds(60))["ok"].get<bool>()) << id;
    EXPECT_EQ(host.finish(std::chrono::seconds(20)), 0);
}

// The file-system plug-in tells a file's size without reading it: a sparse file of
// 300 MB answers at once, a missing path with its error, a FIFO without blocking.
TEST(StoreFiles, ThePagesFilePluginTellsSizesWithoutReading) {
    TempDir home;
    HostProcess host(home.path());
    const fs::path big = home.path() / "big.mp4", small = home.path() / "small.mp4", fifo = home.path() / "pipe";
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, 300u << 20);
    std::ofstream(small, std::ios::binary) << "four";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto stat = [&](const fs::path& path) {
        return host.wait_reply(host.send("plugin:fs|stat", {{"path", path.string()}}), std::chrono::seconds(20));
    };
    EXPECT_EQ(stat(big)["result"], (Json{{"size", 300u << 20}, {"isFile", true}, {"isDirectory", false}}));
    EXPECT_EQ(stat(small)["result"]["size"], 4);
    EXPECT_EQ(stat(home.path())["result"]["isDirectory"], true);
    EXPECT_EQ(stat(fifo)["result"]["isFile"], false);
    const Json missing = stat(home.path() / "gone.mp4");
    EXPECT_FALSE(missing["ok"].get<bool>());
    EXPECT_EQ(missing["error"], "failed to get information about path: " + (home.path() / "gone.mp4").string() +
                                    " with error: No such file or directory");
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

// A store file that is a symbolic link stays one: each change replaces the file the
// link leads to, beside it, so the link's target holds every change.
TEST(StoreFiles, AStoreFileThatIsALinkKeepsTheLinkAndUpdatesItsTarget) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& data, const fs::path& shared)> link;  // the file it leads to
    } cases[] = {
        {"relative link",
         [](const fs::path& data, const fs::path& shared) {
             std::ofstream(shared / "channels.json") << "[]";
             fs::create_symlink("../shared/channels.json", data / "channels.json");
             return shared / "channels.json";
         }},
        {"chain of links",
         [](const fs::path& data, const fs::path& shared) {
             std::ofstream(shared / "list.json") << "[]";
             fs::create_symlink(shared / "list.json", shared / "hop.json");
             fs::create_symlink(shared / "hop.json", data / "channels.json");
             return shared / "list.json";
         }},
        {"link to a file not there yet",
         [](const fs::path& data, const fs::path& shared) {
             fs::create_symlink(shared / "later.json", data / "channels.json");
             return shared / "later.json";
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path data = dir.path() / "data", shared = dir.path() / "shared";
        fs::create_directories(data);
        fs::create_directories(shared);
        const fs::path target = c.link(data, shared);
        auto store = trelvo_lib::Store::create_in(data);
        ASSERT_TRUE(store) << c.name;
        for (const char* id : {"one", "two"}) {
            auto saved = (*store)->save_channel({id, id, id, std::nullopt, std::nullopt});
            ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
        }
        EXPECT_TRUE(fs::is_symlink(data / "channels.json")) << c.name;
        EXPECT_EQ(trelvo_lib::read_text_file(target).value().value_or(""),
                  trelvo_lib::read_text_file(data / "channels.json").value().value_or("-"))
            << c.name;
        auto channels = (*store)->get_channels();
        ASSERT_TRUE(channels) << c.name;
        EXPECT_EQ(channels->size(), 2u) << c.name;
        for (const fs::path& folder : {data, shared})
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_FALSE(entry.path().extension() == ".tmp") << c.name << ": " << entry.path();
    }

    // Links that lead round in a circle name no file: the change fails and both stay.
    TempDir dir;
    fs::create_symlink(dir.path() / "b.json", dir.path() / "channels.json");
    fs::create_symlink(dir.path() / "channels.json", dir.path() / "b.json");
    auto store = trelvo_lib::Store::create_in(dir.path());
    ASSERT_TRUE(store);
    auto saved = (*store)->save_channel({"x", "x", "x", std::nullopt, std::nullopt});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "channels.json"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "b.json"));
}

namespace {

// Another process holding a flock() on whatever `path` leads to (a link's target, a
// FIFO, a folder), as a copy that opens names the ordinary way would. Opened without
// blocking, so a FIFO needs no writer.
class NodeLockHolder {
public:
    explicit NodeLockHolder(const fs::path& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte;
        held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~NodeLockHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    NodeLockHolder(const NodeLockHolder&) = delete;
    NodeLockHolder& operator=(const NodeLockHolder&) = delete;
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace

// A lock file that is not a plain file of the store's own is never used: nothing is
// written or made through it (a waiting change marks the lock file it waits for,
// which through a link would be a byte in a file of the user's), the change goes
// on as for any lock file that cannot be locked, and the log says why.
TEST(StoreFiles, ALockFileThatIsNotAPlainFileOfItsOwnIsNeverWrittenThrough) {
    struct Case {
        const char* name;
        // Puts the lock file in place; returns what another process would lock through
        // it, or nothing when there is nothing to lock.
        std::function<std::optional<fs::path>(const fs::path& lock, const fs::path& user)> make;
        // Whether what the user has is as it was.
        std::function<bool(const fs::path& lock, const fs::path& user)> untouched;
        const char* reason;
    } cases[] = {
        {"a link to a file of the user's",
         [](const fs::path& lock, const fs::path& user) -> std::optional<fs::path> {
             std::ofstream(user / "notes.txt") << "precious";
             fs::create_symlink(user / "notes.txt", lock);
             return user / "notes.txt";
         },
         [](const fs::path&, const fs::path& user) { return trelvo_lib::read_text_file(user / "notes.txt").value().value_or("") == "precious"; },
         "it is a symbolic link"},
        {"a dangling link",
         [](const fs::path& lock, const fs::path& user) -> std::optional<fs::path> {
             fs::create_symlink(user / "made.txt", lock);
             return std::nullopt;
         },
         [](const fs::path& lock, const fs::path& user) {
             return !fs::exists(user / "made.txt") && fs::is_symlink(lock);
         },
         "it is a symbolic link"},
        {"a second name of a file of the user's",
         [](const fs::path& lock, const fs::path& user) -> std::optional<fs::path> {
             std::ofstream(user / "notes.txt") << "precious";
             fs::create_hard_link(user / "notes.txt", lock);
             return lock;
         },
         [](const fs::path&, const fs::path& user) { return trelvo_lib::read_text_file(user / "notes.txt").value().value_or("") == "precious"; },
         "it has other hard links"},
        {"a FIFO",
         [](const fs::path& lock, const fs::path&) -> std::optional<fs::path> {
             if (::mkfifo(lock.c_str(), 0600) != 0) return std::nullopt;
             return lock;
         },
         [](const fs::path& lock, const fs::path&) { return fs::is_fifo(lock); },
         "it is not a regular file"},
        {"a folder",
         [](const fs::path& lock, const fs::path&) -> std::optional<fs::path> {
             fs::create_directory(lock);
             return lock;
         },
         [](const fs::path& lock, const fs::path&) { return fs::is_directory(lock) && fs::is_empty(lock); },
         "Is a directory"},
    };
    for (const auto& c : cases) {
        for (const bool waiting : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (waiting ? ", a change that waits" : ", a plain change"));
            TempDir dir;
            const fs::path data = dir.path() / "data", user = dir.path() / "user";
            fs::create_directories(data);
            fs::create_directories(user);
            const fs::path lock = data / "settings.json.lock";
            const auto lockable = c.make(lock, user);
            std::optional<NodeLockHolder> holder;
            if (waiting) {
                if (!lockable) continue;  // a dangling link leads to nothing to hold
                holder.emplace(*lockable);
                ASSERT_TRUE(holder->held());
            }
            trelvo_lib::SettingsStore store(data / "settings.json");

            testing::internal::CaptureStderr();
            const trelvo_lib::LockTries tries;  // a held lock fails the change at once instead of waiting
            auto changed = store.set_download_directory("/videos");
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(changed) << changed.error().message;
            EXPECT_FALSE(tries.held_elsewhere());
            EXPECT_EQ(store.get_settings().value().download_directory, std::optional<std::string>("/videos"));
            EXPECT_TRUE(c.untouched(lock, user));
            EXPECT_NE(said.find("Cannot lock \"" + lock.string() + "\" (" + c.reason + ")"), std::string::npos)
                << said;
        }
    }
}

// The changes of one store file wait for each other (each flushes the file under its
// mutex); however many are asked for at once, they must leave the blocking pool to
// the reads, which take no lock. Here one change is stuck inside the file's mutex,
// with more changes behind it than the pool has threads: a read of another store is
// answered meanwhile, and once the stuck change ends every change behind it lands.
TEST(StoreFiles, ChangesOfOneFileLeaveTheBlockingPoolToReads) {
    TempDir dir;
    const auto queue = trelvo_lib::QueueStore::create_in(dir.path()).value();
    const auto settings = trelvo_lib::SettingsStore::create_in(dir.path()).value();
    ASSERT_TRUE(settings->set_download_directory("/videos"));
    constexpr int kBlocking = 4, kChanges = 3 * kBlocking;
    std::atomic<int> changed{0};
    std::promise<std::optional<std::string>> read;
    wvshell::Runtime runtime(2, kBlocking);  // after what its tasks use: it ends them first

    // Inside the queue file's mutex until let go, as a change whose flush takes long.
    std::promise<void> inside, let_go;
    std::thread stuck([&] {
        (void)queue->change_queue([&](std::vector<trelvo_lib::QueueItem>&) {
            inside.set_value();
            let_go.get_future().wait();
            return false;
        });
    });
    inside.get_future().wait();

    for (int i = 0; i < kChanges; ++i)
        runtime.spawn([&, i]() -> boost::asio::awaitable<void> {
            trelvo_lib::QueueItem item;
            item.video_id = "v" + std::to_string(i);
            auto added = co_await trelvo_lib::store_change(runtime, queue->path(), [&] { return queue->add_to_queue(item); });
            if (added) ++changed;
        });
    runtime.spawn([&]() -> boost::asio::awaitable<void> {
        auto got = co_await runtime.run_blocking([&] { return settings->get_settings(); });
        read.set_value(got ? got->download_directory : std::nullopt);
    });
    auto answer = read.get_future();
    // Not a measure of time: without the fix the read never runs until the change ends.
    const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    let_go.set_value();
    stuck.join();
    ASSERT_TRUE(answered) << "the read waited behind the changes of another store";
    EXPECT_EQ(answer.get(), std::optional<std::string>("/videos"));

    for (int i = 0; i < 2000 && changed < kChanges; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(changed, kChanges);
    EXPECT_EQ(queue->get_raw_queue().value().size(), static_cast<std::size_t>(kChanges)) << "a change was lost";
    runtime.stop();
}
