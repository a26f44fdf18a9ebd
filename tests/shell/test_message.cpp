// Messages from the page: a batch of calls (or many calls of one command) is answered
// once, after its last call has answered, with one answer per call in the calls'
// order; a bad call in a batch is refused on its own and never costs the others their
// answers.
#include "wvshell/message.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

using wvshell::Json;

namespace {

// An application whose handler answers "echo" with its arguments, "fail" with an
// error, "bytes" with a binary result and holds "later" until the test answers it.
struct Harness {
    std::mutex mutex;
    std::vector<wvshell::Reply> held;
    wvshell::App app = wvshell::Builder()
                           .invoke_handler([this](const wvshell::AppHandle&, wvshell::Invocation& call) {
                               if (call.name == "echo") call.reply.resolve(call.args);
                               else if (call.name == "fail") call.reply.reject("it failed");
                               else if (call.name == "bytes") call.reply.resolve_bytes(std::string("\x01\x02\xff", 3));
                               else if (call.name == "later") {
                                   std::lock_guard lock(mutex);
                                   held.push_back(call.reply);
                               } else return false;
                               return true;
                           })
                           .build(context());

    static wvshell::Context context() {
        wvshell::Context c;
        c.identifier = "org.example.message-test";
        return c;
    }

    // The answer as the front end receives it: none while a call is still open.
    std::optional<std::pair<bool, std::string>> send(std::string_view text, std::future<std::pair<bool, std::string>>& out) {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        out = promise->get_future();
        auto message = wvshell::parse_page_message(text);
        if (!message) return std::pair{false, message.error().message};
        wvshell::invoke_message(app, std::move(*message), {true, "main"},
                                wvshell::Reply([promise](bool ok, std::string body) { promise->set_value({ok, body}); }));
        return std::nullopt;
    }
};

std::string deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(BatchMessage, AnswersEveryCallInOrderOnceTheLastHasAnswered) {
    Harness h;
    std::future<std::pair<bool, std::string>> answer;
    ASSERT_FALSE(h.send(R"({"id":7,"batch":[
        {"cmd":"later","args":{}},
        {"cmd":"echo","args":{"v":"a \"q\" \u2713"}},
        {"cmd":"fail"},
        {"cmd":"bytes","args":null},
        {"cmd":"no_such_command"},
        {"cmd":"later"}]})",
                        answer));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "a batch must wait for its slowest call";
    ASSERT_EQ(h.held.size(), 2u);
    // Answered in the reverse of their order in the batch.
    h.held[1].resolve(Json("second"));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    h.held[0].resolve(Json{{"n", 1}});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [ok, body] = answer.get();
    ASSERT_TRUE(ok);
    EXPECT_EQ(Json::parse(body), Json::parse(R"([
        {"ok":true,"result":{"n":1}},
        {"ok":true,"result":{"v":"a \"q\" \u2713"}},
        {"ok":false,"error":"it failed"},
        {"ok":true,"bytes":"AQL/"},
        {"ok":false,"error":"Command no_such_command not found"},
        {"ok":true,"result":"second"}])"));
}

TEST(BatchMessage, ManyCallsOfOneCommandAreAnsweredByPositionOnceTheLastHasAnswered) {
    Harness h;
    std::future<std::pair<bool, std::string>> answer;
    ASSERT_FALSE(h.send(R"({"id":8,"cmd":"later","each":[{},{"k":1},{}]})", answer));
    ASSERT_EQ(h.held.size(), 3u);
    h.held[2].resolve(Json(false));
    h.held[0].reject("gone \"away\"");
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the answer must wait for the slowest call";
    h.held[1].resolve(Json{{"n", 1}});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [ok, body] = answer.get();
    ASSERT_TRUE(ok);
    EXPECT_EQ(Json::parse(body), Json::parse(R"({"results":[null,{"n":1},false],"errors":{"0":"gone \"away\""},"bytes":{}})"));
}

TEST(BatchMessage, ABadCallIsRefusedAloneAndABadBatchAsAWhole) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Json> answers;  // none: the message itself is refused
        std::string refusal = {};
    };
    const std::string deep_call = R"({"cmd":"echo","args":{"a":)" + deep(64) + "}}";
    const std::string ok_call = R"({"cmd":"echo","args":{"x":1}})";
    const Json ok = Json::parse(R"({"ok":true,"result":{"x":1}})");
    const auto refused = [](const char* why) { return Json{{"ok", false}, {"error", std::string("malformed call: ") + why}}; };
    const std::vector<Case> cases = {
        {"empty", R"({"batch":[]})", Json::array()},
        {"a call nested too deep", R"({"batch":[)" + deep_call + "," + ok_call + "]}",
         Json{refused("nested deeper than 64 levels"), ok}},
        {"a call as deep as allowed", R"({"batch":[{"cmd":"echo","args":{"a":)" + deep(62) + "}}]}",
         Json{{{"ok", true}, {"result", {{"a", Json::parse(deep(62))}}}}}},
        {"a batch inside", R"({"batch":[{"batch":[]},)" + ok_call + "]}", Json{refused("a batch inside a batch"), ok}},
        {"calls of the wrong shape", R"({"batch":[5,{"cmd":1},{"cmd":"echo","args":[]},)" + ok_call + "]}",
         Json{refused("not a JSON object"), refused("\"cmd\" must be a string"), refused("\"args\" must be an object"), ok}},
        {"not an array", R"({"id":3,"batch":{}})", std::nullopt, "malformed call: \"batch\" must be an array"},
        {"a call nested far deeper", R"({"batch":[)" + ok_call + R"(,{"cmd":"echo","args":{"a":)" + deep(100000) + "}}]}",
         Json{ok, refused("nested deeper than 64 levels")}},
        {"deep outside the calls", R"({"id":)" + deep(100) + R"(,"batch":[)" + ok_call + "]}", std::nullopt,
         "malformed call: nested deeper than 64 levels"},
        {"an each-batch inside", R"({"batch":[{"cmd":"echo","each":[]},)" + ok_call + "]}",
         Json{refused("a batch inside a batch"), ok}},
        // One command over many arguments: results, failures and bytes by position.
        {"each: arguments of every shape", R"({"cmd":"echo","each":[{"x":1},null,5,[],{"x":1}]})",
         Json::parse(R"({"results":[{"x":1},{},null,null,{"x":1}],"errors":{
             "2":"malformed call: \"args\" must be an object","3":"malformed call: \"args\" must be an object"},"bytes":{}})")},
        {"each: empty", R"({"cmd":"echo","each":[]})", Json::parse(R"({"results":[],"errors":{},"bytes":{}})")},
        {"each: failures", R"({"cmd":"fail","each":[{},{}]})",
         Json::parse(R"({"results":[null,null],"errors":{"0":"it failed","1":"it failed"},"bytes":{}})")},
        {"each: bytes", R"({"cmd":"bytes","each":[{}]})", Json::parse(R"({"results":[null],"errors":{},"bytes":{"0":"AQL/"}})")},
        {"each: an unknown command", R"({"cmd":"no_such_command","each":[{}]})",
         Json::parse(R"({"results":[null],"errors":{"0":"Command no_such_command not found"},"bytes":{}})")},
        {"each: arguments as deep as a call's may be", R"({"cmd":"echo","each":[{"a":)" + deep(62) + "}]}",
         Json{{"results", {{{"a", Json::parse(deep(62))}}}}, {"errors", Json::object()}, {"bytes", Json::object()}}},
        {"each: arguments a level deeper", R"({"cmd":"echo","each":[{"x":1},{"a":)" + deep(63) + "}]}",
         Json::parse(R"({"results":[{"x":1},null],"errors":{"1":"malformed call: nested deeper than 64 levels"},"bytes":{}})")},
        {"each: arguments far deeper", R"({"each":[{"a":)" + deep(100000) + R"(},{"x":1}],"cmd":"echo"})",
         Json::parse(R"({"results":[null,{"x":1}],"errors":{"0":"malformed call: nested deeper than 64 levels"},"bytes":{}})")},
        {"each: no command", R"({"id":4,"each":[{"x":1}]})", std::nullopt, "malformed call: \"cmd\" must be a string"},
        {"each: not an array", R"({"cmd":"echo","each":{"x":1}})", std::nullopt,
         "malformed call: \"each\" must be an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::future<std::pair<bool, std::string>> answer;
        auto at_once = h.send(c.text, answer);
        if (!c.answers) {
            ASSERT_TRUE(at_once);
            EXPECT_EQ(at_once->second, c.refusal);
            continue;
        }
        ASSERT_FALSE(at_once) << at_once->second;
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const auto [answered, body] = answer.get();
        EXPECT_TRUE(answered);
        EXPECT_EQ(Json::parse(body), *c.answers);
    }
}

TEST(BatchMessage, ASingleCallIsNoBatch) {
    // Only the page's messages may carry a batch; a call's own "batch" key is no call.
    auto single = wvshell::parse_call_message(R"({"id":1,"batch":[]})");
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message, "malformed call: \"cmd\" must be a string");
    EXPECT_EQ(single.error().id, 1);
    // The bound for a lone call stays 64 levels, though a batch may nest two more.
    auto deep_single = wvshell::parse_page_message(R"({"cmd":"echo","args":{"a":)" + deep(64) + "}}");
    ASSERT_FALSE(deep_single);
    EXPECT_EQ(deep_single.error().message, "malformed call: nested deeper than 64 levels");
}
