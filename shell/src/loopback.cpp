#include "wvshell/loopback.hpp"

#include "bridge_scripts.hpp"
#include "wvshell/message.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <mutex>
#include <random>

namespace wvshell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBridgePath = "/__wvshell/bridge";
constexpr std::string_view kCookie = "wvshell_token";

// The page's transport over a WebSocket to this server.
constexpr std::string_view kSocketTransport = R"JS((on) => {
  const ws = new WebSocket(`ws://${location.host}/__wvshell/bridge`);
  const ready = new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  ws.onmessage = (m) => {
    const d = JSON.parse(m.data);
    if (d.event !== undefined) on.event(d.event, d.payload);
    else if (!d.ok) on.reply(d.id, false, d.error);
    else if (d.bytes !== undefined) on.reply(d.id, true, Uint8Array.from(atob(d.bytes), (c) => c.charCodeAt(0)));
    else on.reply(d.id, true, d.result);
  };
  return async (m) => { await ready; ws.send(JSON.stringify(m)); };
})JS";

std::string random_token() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 32; ++i) t += hex[rd() & 15];
    return t;
}

// The token from "?token=" in the target or from the cookie; empty when neither.
std::string presented_token(const http::request<http::string_body>& req) {
    const std::string_view target = req.target();
    if (auto q = target.find("?token="); q != std::string_view::npos) {
        auto value = target.substr(q + 7);
        return std::string(value.substr(0, value.find('&')));
    }
    std::string_view cookies = req[http::field::cookie];
    while (!cookies.empty()) {
        auto end = cookies.find(';');
        auto pair = cookies.substr(0, end);
        cookies = end == std::string_view::npos ? std::string_view{} : cookies.substr(end + 1);
        while (pair.starts_with(' ')) pair.remove_prefix(1);
        if (pair.starts_with(kCookie) && pair.substr(kCookie.size()).starts_with('='))
            return std::string(pair.substr(kCookie.size() + 1));
    }
    return {};
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

    auto executor() { return ws_.get_executor(); }

    void send(std::string text) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->outbox_.push_back(std::move(text));
            if (!self->writing_) self->start_writing();
        });
    }

    asio::awaitable<void> run(const http::request<http::string_body>& upgrade, AppHandle app, std::string label) {
        co_await ws_.async_accept(upgrade, asio::use_awaitable);
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            co_await ws_.async_read(buffer, asio::use_awaitable);
            auto message = parse_page_message(beast::buffers_to_string(buffer.data()));
            if (!message) {
                send(Json{{"id", message.error().id}, {"ok", false}, {"error", message.error().message}}.dump());
                continue;
            }
            const bool batch = std::holds_alternative<BatchMessage>(*message);
            const Json id = batch ? std::get<BatchMessage>(*message).id : std::get<CallMessage>(*message).id;
            std::weak_ptr<Session> weak = shared_from_this();
            auto answer = [weak, id, batch](bool ok, std::string body) {
                auto self = weak.lock();
                if (!self) return;
                // A batch's answers are JSON text made by the shell: no need to read them back.
                if (batch) {
                    self->send("{\"id\":" + id.dump() + ",\"ok\":true,\"result\":" + body + "}");
                    return;
                }
                Json reply = {{"id", id}, {"ok", ok}};
                if (ok) reply["result"] = Json::parse(body, nullptr, false);
                else reply["error"] = body;
                self->send(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
            };
            auto answer_bytes = [weak, id](std::string bytes) {
                if (auto self = weak.lock())
                    self->send(Json{{"id", id}, {"ok", true}, {"bytes", base64(bytes)}}.dump());
            };
            invoke_message(app, std::move(*message), Caller{true, label}, Reply(answer, answer_bytes));
        }
    }

private:
    void start_writing() {
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), drain(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> drain(std::shared_ptr<Session> self) {
        while (!self->outbox_.empty()) {
            std::string text = std::move(self->outbox_.front());
            self->outbox_.pop_front();
            co_await self->ws_.async_write(asio::buffer(text), asio::use_awaitable);
        }
        self->writing_ = false;
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::deque<std::string> outbox_;
    bool writing_ = false;
};

}  // namespace

struct LoopbackFrontEnd::Impl : std::enable_shared_from_this<Impl> {
    AppHandle app;
    std::string label;
    std::string token = random_token();
    tcp::acceptor acceptor;
    const std::string origin;  // the pages this server serves: the only one the bridge answers
    std::mutex mutex;
    std::vector<std::weak_ptr<Session>> sessions;

    Impl(AppHandle a, std::string l)
        : app(std::move(a)),
          label(std::move(l)),
          acceptor(app.runtime().executor(), {asio::ip::address_v4::loopback(), 0}),
          origin("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())) {}

    void broadcast(const std::string& event, const std::string& payload) {
        const std::string text = "{\"event\":" + Json(event).dump() + ",\"payload\":" + payload + "}";
        std::lock_guard lock(mutex);
        std::erase_if(sessions, [](auto& w) { return w.expired(); });
        for (auto& w : sessions)
            if (auto s = w.lock()) s->send(text);
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            // The connection's socket and its serving code share one strand, so a
            // session's writes never run on two threads at once.
            auto strand = asio::make_strand(app.runtime().executor());
            tcp::socket socket = co_await acceptor.async_accept(strand, asio::use_awaitable);
            asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto self = shared_from_this();
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, asio::use_awaitable);
            // A browser sends the cookie with a socket that a page on another port of
            // this host opens, but it also names that page's origin: only our own may open one.
            const bool foreign_socket = websocket::is_upgrade(req) && !req[http::field::origin].empty() &&
                                        req[http::field::origin] != origin;
            const bool authorised = presented_token(req) == token && !foreign_socket;
            std::string path(req.target().substr(0, req.target().find('?')));
            if (authorised && websocket::is_upgrade(req) && path == kBridgePath) {
                auto session = std::make_shared<Session>(websocket::stream<beast::tcp_stream>(std::move(stream)));
                {
                    std::lock_guard lock(mutex);
                    sessions.push_back(session);
                }
                co_await session->run(req, app, label);
                co_return;
            }
            http::response<http::string_body> res;
            res.version(req.version());
            res.keep_alive(req.keep_alive());
            res.set(http::field::cache_control, "no-store");
            std::optional<std::string> body;
            if (!authorised) {
                res.result(http::status::forbidden);
            } else {
                if (path == "/") path = "/index.html";
                body = app.context().assets.get(path);
                if (!body) {
                    res.result(http::status::not_found);
                } else {
                    if (path == "/index.html") {
                        const auto head = body->find("<head>");
                        body->insert(head == std::string::npos ? 0 : head + 6,
                                     "<script>" + page_bridge_script(kSocketTransport) + "</script>");
                    }
                    res.result(http::status::ok);
                    res.set(http::field::content_type, std::string(AssetTable::mime_type(path)));
                    if (req.target().find("?token=") != std::string_view::npos)
                        res.set(http::field::set_cookie,
                                std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
                    res.body() = std::move(*body);
                }
            }
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::use_awaitable);
            if (!res.keep_alive()) co_return;
        }
    }
};

LoopbackFrontEnd::LoopbackFrontEnd(AppHandle app, std::string window_label)
    : impl_(std::make_shared<Impl>(app, std::move(window_label))) {
    std::weak_ptr<Impl> weak = impl_;
    app.add_event_sink({impl_->label, [weak](const std::string& event, const std::string& payload) {
                            if (auto impl = weak.lock()) impl->broadcast(event, payload);
                        }});
    asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

LoopbackFrontEnd::~LoopbackFrontEnd() {
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
}

std::string LoopbackFrontEnd::url() const {
    return impl_->origin + "/?token=" + impl_->token;
}

}  // namespace wvshell
