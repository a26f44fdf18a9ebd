#pragma once
// A real HTTP or HTTPS server on 127.0.0.1 and a free port, for tests that need
// the network: tool downloads, channel pages, 404s and redirect chains. HTTPS uses
// a throwaway self-signed certificate made when the server starts.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_test {

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before the answer: lets concurrent clients pile up
};

struct SeenRequest {
    std::string target;
    std::string user_agent;  // empty when the request had none
    bool had_user_agent = false;
};

class LoopbackServer {
public:
    enum class Scheme { Http, Https };
    explicit LoopbackServer(Scheme scheme = Scheme::Http);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Answers requests for exactly this target (path and query); others get 404.
    void route(const std::string& target, Reply reply);
    // Requesting `from` reaches `to` after exactly `redirects` redirects.
    void redirect_chain(const std::string& from, int redirects, const std::string& to);
    // The server going away mid-answer: the request for `target` numbered `hit` (from
    // 1) gets the headers and the body's first `bytes`; then the server listens no
    // more, so a client that tries again is refused, and that connection closes.
    void stop_during(const std::string& target, int hit, std::size_t bytes);

    std::string base() const;  // "http://127.0.0.1:port" without a final "/"
    std::string url(std::string_view target) const { return base() + std::string(target); }
    unsigned short port() const { return port_; }
    // The certificate to trust for an HTTPS server.
    const std::filesystem::path& ca_file() const { return ca_file_; }

    int hits(const std::string& target) const;
    std::vector<SeenRequest> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    std::filesystem::path ca_file_;
};

}  // namespace trelvo_test
