#pragma once
// What the benchmarks that measure against Debian's nginx, or load a server on
// loopback, share: a free loopback port and a connection to one, a large file of
// random bytes, and nginx itself serving a folder on a port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench_support {

// A loopback port nothing listens on at the moment.
inline unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A file of `size` bytes that no file system compresses or shares (a multiple of 1 MiB).
inline void write_random_file(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::mt19937_64 random(1);
    for (auto& c : block) c = static_cast<char>(random());
    for (std::uint64_t i = 0; i < size / block.size(); ++i) out.write(block.data(), block.size());
}

// A socket connected to the loopback `port`, or -1.
inline int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}

// Whether something takes a connection on the loopback `port`.
inline bool listening(unsigned short port) {
    const int fd = connect_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// nginx in the foreground on a loopback port, serving the files of `root`; with `http2`
// also h2c on a second port. Its files go in `dir`.
class Nginx {
public:
    struct Options {
        std::string workers = "1";
        int connections = 256;
        std::string http;  // directives of the http block beside the ones every run takes
        bool http2 = false;
    };

    Nginx(const std::filesystem::path& dir, const std::filesystem::path& root, const Options& options)
        : port(free_port()), h2_port(options.http2 ? free_port() : 0) {
        const std::filesystem::path conf = dir / "nginx.conf";
        std::ofstream out(conf);
        out << "daemon off;\nworker_processes " << options.workers << ";\npid " << (dir / "nginx.pid").string()
            << ";\nerror_log " << (dir / "error.log").string() << ";\nevents { worker_connections "
            << options.connections << "; }\nhttp {\n  access_log off;\n  sendfile on;\n" << options.http
            << "  client_body_temp_path " << (dir / "body").string() << ";\n  proxy_temp_path "
            << (dir / "proxy").string() << ";\n  fastcgi_temp_path " << (dir / "fastcgi").string()
            << ";\n  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n  scgi_temp_path "
            << (dir / "scgi").string() << ";\n  server {\n    listen 127.0.0.1:" << port << ";\n";
        if (options.http2) out << "    listen 127.0.0.1:" << h2_port << " http2;\n";
        out << "    root " << root.string() << ";\n  }\n}\n";
        out.close();
        std::vector<std::string> args{"nginx", "-e", (dir / "error.log").string(), "-c", conf.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 200 && !(listening(port) && (!options.http2 || listening(h2_port))); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::string url(const std::string& path, bool http2 = false) const {
        return "http://127.0.0.1:" + std::to_string(http2 ? h2_port : port) + path;
    }
    const unsigned short port, h2_port;
    // The master's; its workers are its children.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace bench_support
