/*
 * Starts and tears down the helper processes tests need: an Xvfb display, a flock holder, and
 * trelvo-host itself, plus throwaway directories. HostProcess spawns the host with pipes on its
 * standard input and output and a merged environment. A reader thread splits the output into lines
 * and files each one under a shared mutex as an event, as a reply keyed by id, or as a line only.
 * It then wakes every waiter on one condition variable. send, call and wait_reply pair requests
 * with replies by id, and finish ends input, reaps the child and joins the reader before the
 * destructor runs.
 */
#include "host_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// posix_spawn takes the environment explicitly, so the parent's own is passed through this.
extern char** environ;

namespace trelvo_test {

namespace fs = std::filesystem;

VirtualDisplay::VirtualDisplay() {
    int fds[2];
    // On failure pid_ stays -1 and name_ stays empty, so ok() reports false.
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, null_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null_fd, STDERR_FILENO);
    // pipe() was made without O_CLOEXEC, so Xvfb inherits the write end under this same number.
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(null_fd);
    // Dropping the parent's copy of the write end lets the read below see end of file if Xvfb
    // exits without printing a number, instead of blocking.
    close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        close(fds[0]);
        return;
    }
    // Xvfb writes the display number it chose once it accepts connections.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // Output "93\n" gives the name ":93"; no digits leave the name empty.
    if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::pair<std::string, std::string>> isolated_env(const TempDir& home, const VirtualDisplay& display) {
    // DISPLAY is empty when the display failed to start.
    return {{"DISPLAY", display.name()},
            {"HOME", home.path().string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()}};
}

std::string run_capture(const std::string& command) {
    std::string out;
    // Returns an empty string when the shell cannot be started; the command's exit status is not
    // reported.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

TempDir::TempDir() {
    std::random_device rd;
    // With rd() giving 123 and pid 45, the directory is named "trelvo-test-12345".
    path_ = fs::temp_directory_path() / ("trelvo-test-" + std::to_string(rd()) + std::to_string(getpid()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are restored first so a directory a test made unreadable can still be
    // emptied; errors are ignored.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

HostProcess::HostProcess(fs::path data_home, std::vector<std::pair<std::string, std::string>> env,
                         fs::path program, std::vector<std::string> args, int stderr_fd)
    : data_home_(std::move(data_home)),
      stderr_path_(data_home_.parent_path() / (data_home_.filename().string() + ".stderr.log")) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. If it kept in[1], its
    // standard input would never reach end of file when finish closes it. The dup2 actions still
    // install the child's own ends.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    // Placed first, it is overwritten in the map below by any later pair with the same name.
    env.insert(env.begin(), {"XDG_DATA_HOME", data_home_.string()});  // the caller's own value wins
    // A map gives each name one entry: the parent's values come first, then env replaces them in
    // order. Entries without '=' are dropped.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) vars[k] = v;
    // storage owns the strings that envp points into, so it must outlive the spawn call.
    std::vector<std::string> storage;
    for (auto& [k, v] : vars) storage.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : storage) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // With a caller's descriptor the log file stays empty, and stderr_text() returns nothing.
    posix_spawn_file_actions_adddup2(&actions, stderr_fd >= 0 ? stderr_fd : err, STDERR_FILENO);
    std::string prog = program.string();
    std::vector<char*> argv{prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so the reader sees end of file once the child and its
    // descendants are gone.
    close(in[0]);
    close(out[1]);
    close(err);
    if (rc != 0) throw std::runtime_error("cannot start " + prog + ": " + std::strerror(rc));
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    // Started last because read_loop uses stdout_fd_, which is only set just above.
    reader_ = std::thread([this] { read_loop(); });
}

HostProcess::~HostProcess() {
    // exit_code_ stays -1 until finish reaps the child, so only an unreaped child is killed here.
    if (pid_ > 0 && exit_code_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    // The reader must be joined before stdout_fd_ is closed, because it is still reading that
    // descriptor.
    if (reader_.joinable()) reader_.join();
    if (stdout_fd_ >= 0) close(stdout_fd_);
    std::error_code ec;
    fs::remove(stderr_path_, ec);
}

LockFileHolder::LockFileHolder(const fs::path& lock_file) {
    const fs::path ready = ready_.path() / "held";
    // The shell runs only once flock has the lock; the file it writes tells the parent so, and
    // sleep keeps the lock held.
    const std::string then = "echo > '" + ready.string() + "'; exec sleep 600";
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);  // flock and its sleep, ended together
        execlp("flock", "flock", lock_file.c_str(), "sh", "-c", then.c_str(), nullptr);
        // If exec fails the ready file never appears, so the constructor waits out its limit and
        // held_ is false.
        _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms for up to 30 s; a failed fork gives a negative pid_ and skips the wait.
    while (pid_ > 0 && !fs::exists(ready) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    held_ = fs::exists(ready);
}

LockFileHolder::~LockFileHolder() { release(); }

void LockFileHolder::release() {
    if (pid_ <= 0) return;
    // The negative pid signals the whole process group, so the sleep that holds the lock dies with
    // flock. Setting pid_ to -1 makes further calls do nothing.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

fs::path HostProcess::data_dir() const { return data_home_ / TRELVO_IDENTIFIER_FOR_TESTS; }

void HostProcess::read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
        if (n <= 0) break;
        // Output is kept until a line feed arrives; text after the last one when the stream ends
        // is not recorded.
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            // With exceptions off, text that is not JSON parses to a value that is not an object,
            // so it lands only in lines_. {"event":...} goes to events_, and {"id":3,...} to
            // replies_[3].
            Json j = Json::parse(line, nullptr, false);
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            if (j.is_object() && j.contains("event")) events_.push_back(std::move(j));
            else if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) {
                const int id = j["id"].get<int>();
                // A second reply with the same id replaces the first.
                replies_[id] = std::move(j);
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // eof_ lets wait_reply stop waiting at once for a reply that can no longer come.
    eof_ = true;
    changed_.notify_all();
}

void HostProcess::send_raw(const std::string& line) {
    std::string text = line + "\n";
    size_t off = 0;
    // write may take only part of the text, so it is repeated until all of it is written.
    while (off < text.size()) {
        const ssize_t n = write(stdin_fd_, text.data() + off, text.size() - off);
        if (n <= 0) throw std::runtime_error("trelvo-host closed its input");
        off += static_cast<size_t>(n);
    }
}

int HostProcess::send(const std::string& cmd, const Json& args) {
    const int id = next_id_++;
    send_raw(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return id;
}

Json HostProcess::wait_reply(int id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Throws on timeout or on end of output without this id. The reply stays in the map, so it can
    // be read again.
    if (!changed_.wait_for(lock, timeout, [&] { return replies_.contains(id) || eof_; }) || !replies_.contains(id))
        throw std::runtime_error("no answer for call " + std::to_string(id) + "; stderr:\n" + stderr_text());
    return replies_[id];
}

std::vector<Json> HostProcess::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> HostProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool HostProcess::wait_lines(const std::function<bool(const std::vector<std::string>&)>& pred,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // pred runs with mutex_ held, so it must not call lines() or events(), which lock the same
    // mutex.
    return changed_.wait_for(lock, timeout, [&] { return pred(lines_); });
}

bool HostProcess::wait_events(const std::function<bool(const std::vector<Json>&)>& pred,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

int HostProcess::finish(std::chrono::milliseconds timeout) {
    // Closing input tells the host it has no more commands; -1 keeps the destructor from closing
    // it again.
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            // On timeout the child is killed and 999 is returned, a value no exit status or signal
            // number produces here.
            exit_code_ = 999;
            return exit_code_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reader_.joinable()) reader_.join();
    // A signal death maps above 128, so SIGKILL (9) gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
}

std::string HostProcess::stderr_text() const {
    // Rereads the whole file on each call; a missing file gives an empty string.
    std::ifstream in(stderr_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace trelvo_test
