#include "loopback_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

namespace trelvo_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Credentials {
    std::string certificate_pem;
    std::string key_pem;
};

// Copies a memory BIO's contents; BIO_get_mem_data gives a pointer into its buffer and a length,
// not a terminated string.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A P-256 key and a one-day certificate for 127.0.0.1 that is its own issuer.
Credentials make_credentials() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    X509_set_version(cert.get(), 2);
    // A random serial, masked to 31 bits so that it fits a long and is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() & 0x7fffffff));
    // Valid from a minute ago, so a client whose clock runs slightly behind still accepts it,
    // until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // Issuer equals subject: the certificate signs itself and is the very authority that clients
    // trust through ca_file.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("cannot sign a test certificate");

    Credentials out;
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(cert_bio.get(), cert.get());
    PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.certificate_pem = bio_text(cert_bio.get());
    out.key_pem = bio_text(key_bio.get());
    return out;
}

}  // namespace

struct LoopbackServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
    std::thread accept_thread;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::map<std::string, Reply> routes;
    std::map<std::string, int> hit_counts;
    std::map<std::string, std::pair<int, std::size_t>> stop_points;  // target: hit and bytes sent
    std::vector<SeenRequest> seen;
    std::vector<std::thread> connections;

    // The answer, and how much of its body to send before stopping, if the server stops.
    std::pair<http::response<http::string_body>, std::optional<std::size_t>> answer(
        const http::request<http::string_body>& request) {
        std::string target(request.target());
        Reply reply{404, "not found", {}, {}};
        std::optional<std::size_t> cut;
        {
            std::lock_guard lock(mutex);
            // Hits count from 1 for each target, so a stop point for hit 2 cuts only the second
            // request for that target.
            const int hit = ++hit_counts[target];
            if (auto it = stop_points.find(target); it != stop_points.end() && it->second.first == hit)
                cut = it->second.second;
            SeenRequest record{target, "", false};
            if (auto ua = request.find(http::field::user_agent); ua != request.end()) {
                record.user_agent = std::string(ua->value());
                record.had_user_agent = true;
            }
            seen.push_back(std::move(record));
            // The reply is copied out so the lock is released before the delay and the write, and
            // other connections are answered and counted meanwhile.
            if (auto it = routes.find(target); it != routes.end()) reply = it->second;
        }
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
        response.set(http::field::content_type, "application/octet-stream");
        for (auto& [name, value] : reply.headers) response.set(name, value);
        response.body() = std::move(reply.body);
        response.keep_alive(false);
        // Content-Length comes from the full body even when the body will be cut, so the client
        // sees a short body: a 1000-byte body cut at 300 advertises 1000 and sends 300.
        response.prepare_payload();
        // A cut beyond the body is clamped to its size; the whole body then goes out, yet
        // listening still stops.
        if (cut) cut = std::min(*cut, response.body().size());
        return {std::move(response), cut};
    }

    // No more connections: a listening socket shut down refuses them at once, and
    // the blocked accept returns.
    void stop_listening() { ::shutdown(acceptor.native_handle(), SHUT_RDWR); }

    template <class Stream>
    void serve(Stream& stream) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        beast::error_code ec;
        http::read(stream, buffer, parser, ec);
        // A client that closes early or sends a malformed request gets no answer, and nothing is
        // counted or recorded.
        if (ec) return;
        auto [response, cut] = answer(parser.get());
        if (!cut) {
            http::write(stream, response, ec);
            return;
        }
        // Serializing only the header lets the body be written by hand, just its first cut bytes.
        http::response_serializer<http::string_body> head(response);
        http::write_header(stream, head, ec);
        if (!ec) asio::write(stream, asio::buffer(response.body().data(), *cut), ec);
        // Shutting the listening socket makes later connections fail at once and ends the accept
        // loop; this connection closes as serve returns.
        stop_listening();
    }

    void handle(tcp::socket socket) {
        beast::error_code ec;
        if (tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (ec) return;
            serve(stream);
            // The TLS shutdown sends close_notify; the plain branch half-closes the send side, so
            // the client sees where the response ends.
            stream.shutdown(ec);
        } else {
            serve(socket);
            socket.shutdown(tcp::socket::shutdown_send, ec);
        }
    }

    void accept_loop() {
        while (!stopping) {
            beast::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            if (ec || stopping) break;
            std::lock_guard lock(mutex);
            // Threads are kept, not detached, so the destructor can join them; the lock keeps this
            // list consistent with the destructor's swap.
            connections.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
        }
    }
};

LoopbackServer::LoopbackServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
    if (scheme == Scheme::Https) {
        Credentials credentials = make_credentials();
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(credentials.certificate_pem));
        impl_->tls->use_private_key(asio::buffer(credentials.key_pem), asio::ssl::context::pem);
        ca_file_ = std::filesystem::temp_directory_path() /
                   ("trelvo-test-ca-" + std::to_string(std::random_device{}()) + ".pem");
        std::ofstream(ca_file_) << credentials.certificate_pem;
    }
    // Port 0 lets the system choose a free port, which is read back after listen.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    // The flag is set before the wake-up connection, so the loop breaks on the accept that
    // connection unblocks instead of serving it.
    impl_->stopping = true;
    {
        // Wake the blocking accept with one last connection.
        beast::error_code ec;
        tcp::socket poke(impl_->io);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    impl_->accept_thread.join();
    // Threads are swapped out under the lock and joined outside it, since a connection still
    // answering needs that lock.
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(impl_->mutex);
        connections.swap(impl_->connections);
    }
    for (auto& t : connections) t.join();
    if (!ca_file_.empty()) {
        std::error_code ec;
        std::filesystem::remove(ca_file_, ec);
    }
}

void LoopbackServer::route(const std::string& target, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[target] = std::move(reply);
}

void LoopbackServer::stop_during(const std::string& target, int hit, std::size_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_points[target] = {hit, bytes};
}

void LoopbackServer::redirect_chain(const std::string& from, int redirects, const std::string& to) {
    std::string current = from;
    // Builds redirects - 1 intermediate hops under from, each pointing to the next, then points
    // the last at to. Example: from "/a" with 3 redirects gives /a to /a/hop1, /a/hop1 to /a/hop2,
    // and /a/hop2 to the destination; with 1 or fewer, from points straight at to.
    for (int i = 1; i < redirects; ++i) {
        std::string next = from + "/hop" + std::to_string(i);
        route(current, Reply{302, "", {{"Location", next}}, {}});
        current = next;
    }
    route(current, Reply{302, "", {{"Location", to}}, {}});
}

std::string LoopbackServer::base() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

int LoopbackServer::hits(const std::string& target) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->hit_counts.find(target);
    return it == impl_->hit_counts.end() ? 0 : it->second;
}

std::vector<SeenRequest> LoopbackServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

}  // namespace trelvo_test
