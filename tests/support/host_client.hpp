#pragma once
// Starts trelvo-host as a child process and talks its line protocol, so tests can
// drive every command the way the page does.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trelvo_test {

using Json = nlohmann::ordered_json;

// A fresh temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A private X server (Xvfb) for one test, so window tests can run side by side.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }  // e.g. ":93"

private:
    int pid_ = -1;
    std::string name_;
};

// Runs a shell command line and returns its standard output.
std::string run_capture(const std::string& command);

// The environment of an application started in a window on `display`, with `home`
// as its home and its cache and configuration inside it.
std::vector<std::pair<std::string, std::string>> isolated_env(const TempDir& home, const VirtualDisplay& display);

// Another process that holds an advisory lock on a file (flock(1), as a copy of the
// application that is stopped or stuck in a store change would), until released.
class LockFileHolder {
public:
    // Returns once the lock is held; held() is false when it could not be had.
    explicit LockFileHolder(const std::filesystem::path& lock_file);
    ~LockFileHolder();
    LockFileHolder(const LockFileHolder&) = delete;
    LockFileHolder& operator=(const LockFileHolder&) = delete;
    bool held() const { return held_; }
    void release();

private:
    TempDir ready_;
    int pid_ = -1;
    bool held_ = false;
};

class HostProcess {
public:
    // XDG_DATA_HOME is set to `data_home`; `env` adds or replaces further variables.
    // `stderr_fd`: the child's standard error in place of the log file stderr_text() reads.
    explicit HostProcess(std::filesystem::path data_home,
                         std::vector<std::pair<std::string, std::string>> env = {},
                         std::filesystem::path program = TRELVO_HOST_PATH, std::vector<std::string> args = {},
                         int stderr_fd = -1);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The application data directory the host uses.
    std::filesystem::path data_dir() const;

    int send(const std::string& cmd, const Json& args = Json::object());
    void send_raw(const std::string& line);
    // The answer line for `id`; throws when none arrives in time.
    Json wait_reply(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    Json call(const std::string& cmd, const Json& args = Json::object()) { return wait_reply(send(cmd, args)); }

    std::vector<Json> events() const;
    // Waits until `pred` holds for the events seen so far.
    bool wait_events(const std::function<bool(const std::vector<Json>&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Every line the child wrote on standard output, whatever its form.
    std::vector<std::string> lines() const;
    bool wait_lines(const std::function<bool(const std::vector<std::string>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Closes standard input and waits for the exit code.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string stderr_text() const;
    int pid() const { return pid_; }

private:
    void read_loop();

    std::filesystem::path data_home_;
    std::filesystem::path stderr_path_;
    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int next_id_ = 1;
    int exit_code_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Json> replies_;
    std::vector<Json> events_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

}  // namespace trelvo_test
