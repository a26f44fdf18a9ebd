// Requests no page of ours would send, through trelvo-host's standard input and
// the loopback bridge's WebSocket: each is answered with an error and the front
// end carries on; the socket answers only pages of its own origin.
#include "host_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <regex>

using namespace trelvo_test;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// deep_args(3) is "[[[]]]". At 100000 levels it goes far past the 64-level limit that the expected
// error names.
std::string deep_args(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One request line and the answer it must get. The id is echoed when the call's id could be read;
// otherwise the answer carries a null id.
struct Hostile {
    std::string line;
    std::optional<int> id;  // none: the answer cannot name the call
    std::string error;      // what the answer says
};

// The lines that are not objects expect an anonymous answer. So does the depth case, even though
// it carries id 4.
std::vector<Hostile> hostile_requests() {
    return {
        {"[1,2]", {}, "malformed call: not a JSON object"},
        {"\"text\"", {}, "malformed call: not a JSON object"},
        {"42", {}, "malformed call: not a JSON object"},
        {"null", {}, "malformed call: not a JSON object"},
        {"{not json", {}, "malformed call: not valid JSON"},
        {R"({"id":1,"cmd":5})", 1, "malformed call: \"cmd\" must be a string"},
        {R"({"id":2})", 2, "malformed call: \"cmd\" must be a string"},
        {R"({"id":3,"cmd":"get_settings","args":[1]})", 3, "malformed call: \"args\" must be an object"},
        {R"({"id":4,"cmd":"get_settings","args":{"a":)" + deep_args(100000) + "}}", {},
         "malformed call: nested deeper than 64 levels"},
    };
}

// Brackets inside a string are text, not nesting.
const std::string kBracketsInText =
    R"({"id":90,"cmd":"get_settings","args":{"a":")" + std::string(1000, '[') + R"("}})";

}  // namespace

// All lines go out without waiting, followed by the valid request 90. Its successful answer shows
// the host kept reading after every error.
TEST(HostileRequests, TheHostAnswersEachWithAnErrorAndCarriesOn) {
    TempDir home;
    HostProcess host(home.path());
    const auto cases = hostile_requests();
    for (const auto& c : cases) host.send_raw(c.line);
    host.send_raw(kBracketsInText);
    const Json after = host.wait_reply(90);
    EXPECT_TRUE(after["ok"].get<bool>()) << after.dump();

    // Answers with a null id cannot be matched by id. They are taken in order of arrival against
    // the cases that have no id, so the host must answer them in the order it read them.
    std::vector<Json> anonymous;
    for (const auto& line : host.lines()) {
        const Json j = Json::parse(line);
        if (j.contains("id") && j["id"].is_null()) anonymous.push_back(j);
    }
    size_t next_anonymous = 0;
    for (const auto& c : cases) {
        Json reply;
        if (c.id) reply = host.wait_reply(*c.id);
        else if (next_anonymous < anonymous.size()) reply = anonymous[next_anonymous++];
        ASSERT_TRUE(reply.is_object()) << "no answer to " << c.line.substr(0, 60);
        EXPECT_FALSE(reply["ok"].get<bool>()) << c.line.substr(0, 60);
        EXPECT_EQ(reply["error"], c.error) << c.line.substr(0, 60);
    }
    // Every anonymous answer must be used up: the host gave none beyond the expected ones.
    EXPECT_EQ(next_anonymous, anonymous.size());
    // A zero exit status shows that no request ended the host.
    EXPECT_EQ(host.finish(), 0) << host.stderr_text();
}

namespace {

struct Served {
    std::string origin;  // http://127.0.0.1:<port>
    std::string port;
    std::string token;
};

Served serve(HostProcess& host) {
    Served s;
    host.wait_lines([&](const std::vector<std::string>& lines) {
        std::smatch m;
        for (const auto& l : lines)
            if (std::regex_search(l, m, std::regex(R"re("serving":"(http://127\.0\.0\.1:(\d+))/\?token=(\w+)")re"))) {
                s = {m[1], m[2], m[3]};
                return true;
            }
        return false;
    });
    return s;
}

// Opens the bridge socket with this Origin header (none when empty); the handshake's status.
int open_bridge(websocket::stream<asio::ip::tcp::socket>& ws, const Served& s, const std::string& origin) {
    // Connects by IP address, so the Host header and the origins tested below name 127.0.0.1.
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(s.port))});
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    websocket::response_type response;
    boost::system::error_code ec;
    // A refused handshake leaves its error in ec rather than throwing. The caller therefore still
    // gets the status, such as 403, from response.
    ws.handshake(response, "127.0.0.1:" + s.port, "/__wvshell/bridge?token=" + s.token, ec);
    return response.result_int();
}

// Skips messages without an id, which are events, and returns the first answer. It blocks if no
// answer comes.
Json read_answer(websocket::stream<asio::ip::tcp::socket>& ws) {
    for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        Json j = Json::parse(beast::buffers_to_string(buffer.data()));
        if (j.contains("id")) return j;  // events are not answers
    }
}

}  // namespace

TEST(HostileRequests, TheLoopbackBridgeAnswersOnlyItsOwnOriginAndRefusesMalformedCalls) {
    TempDir home;
    HostProcess host(home.path(), {}, TRELVO_HOST_PATH, {"--serve"});
    const Served served = serve(host);
    ASSERT_FALSE(served.token.empty()) << host.stderr_text();

    asio::io_context io;
    // Uses the port one above the served one, or one below at 65535, so the origin differs only in
    // its port.
    const int other_port = std::stoi(served.port) == 65535 ? 65534 : std::stoi(served.port) + 1;
    for (const auto& [origin, status] : std::vector<std::pair<std::string, int>>{
             {"http://127.0.0.1:" + std::to_string(other_port), 403},
             {"http://localhost:" + served.port, 403},
             {"null", 403},
             {served.origin, 101},
             {"", 101},
         }) {
        websocket::stream<asio::ip::tcp::socket> ws(io);
        EXPECT_EQ(open_bridge(ws, served, origin), status) << origin;
    }

    websocket::stream<asio::ip::tcp::socket> ws(io);
    ASSERT_EQ(open_bridge(ws, served, served.origin), 101);
    // Answers are read one by one on the socket, so an id-less answer is compared directly with a
    // null id.
    for (const auto& c : hostile_requests()) {
        ws.write(asio::buffer(c.line));
        const Json reply = read_answer(ws);
        EXPECT_EQ(reply["id"], c.id ? Json(*c.id) : Json()) << c.line.substr(0, 60);
        EXPECT_FALSE(reply["ok"].get<bool>());
        EXPECT_EQ(reply["error"], c.error);
    }
    ws.write(asio::buffer(kBracketsInText));
    const Json ok = read_answer(ws);
    EXPECT_EQ(ok["id"], 90);
    EXPECT_TRUE(ok["ok"].get<bool>()) << ok.dump();
    ws.close(websocket::close_code::normal);
    EXPECT_EQ(host.finish(), 0) << host.stderr_text();
}
