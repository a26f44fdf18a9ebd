// Messages from the page: a batch of calls (or many calls of one command) is answered
// once, after its last call has answered, with one answer per call in the calls'
// order; a bad call in a batch is refused on its own and never costs the others their
// answers.
#include "wvshell/message.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

using wvshell::Json;

namespace {

// An application whose handler answers "echo" with its arguments, "fail" with an
// error, "bytes" with a binary result and holds "later" until the test answers it.
struct Harness {
    // Guards held. The handler appends to held, and the test reads it and resolves the replies
    // from its own thread.
    std::mutex mutex;
    // Copies of the replies of "later" calls, kept so the test can answer them after the handler
    // has returned, in any order it chooses.
    std::vector<wvshell::Reply> held;
    // App is declared after mutex and held because its handler captures this and uses them.
    // Members are built in declaration order.
    wvshell::App app = wvshell::Builder()
                           .invoke_handler([this](const wvshell::AppHandle&, wvshell::Invocation& call) {
                               // Echo answers with the arguments as the shell hands them over,
                               // which shows how missing or null "args" are filled in.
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

    // Only the identifier is set. GatedHarness and the each-handler test reuse this context.
    static wvshell::Context context() {
        wvshell::Context c;
        c.identifier = "org.example.message-test";
        return c;
    }

    // The answer as the front end receives it: none while a call is still open.
    std::optional<std::pair<bool, std::string>> send(std::string_view text, std::future<std::pair<bool, std::string>>& out) {
        // The promise is shared so that the Reply's callback keeps it alive for as long as the
        // shell holds the reply.
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        out = promise->get_future();
        auto message = wvshell::parse_page_message(text);
        // On this path the promise is dropped unset, so callers must check the returned refusal
        // before waiting on `out`.
        if (!message) return std::pair{false, message.error().message};
        // The origin {true, "main"} stands for a call from the main window.
        wvshell::invoke_message(app, std::move(*message), {true, "main"},
                                wvshell::Reply([promise](bool ok, std::string body) { promise->set_value({ok, body}); }));
        return std::nullopt;
    }
};

// deep(3) is "[[[]]]": three nested arrays, that is, three levels.
std::string deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(BatchMessage, AnswersEveryCallInOrderOnceTheLastHasAnswered) {
    Harness h;
    std::future<std::pair<bool, std::string>> answer;
    // Six calls: two held "later" calls at the ends, an echo, a rejection, a binary answer, an
    // unknown command and one call with no "args" at all.
    ASSERT_FALSE(h.send(R"({"id":7,"batch":[
        {"cmd":"later","args":{}},
        {"cmd":"echo","args":{"v":"a \"q\" \u2713"}},
        {"cmd":"fail"},
        {"cmd":"bytes","args":null},
        {"cmd":"no_such_command"},
        {"cmd":"later"}]})",
                        answer));
    // Fifty milliseconds only shows that nothing arrives while calls are still held.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "a batch must wait for its slowest call";
    // Both "later" calls reached the handler before any answer was given, so the calls of a batch
    // were all started.
    ASSERT_EQ(h.held.size(), 2u);
    // Answered in the reverse of their order in the batch.
    h.held[1].resolve(Json("second"));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    h.held[0].resolve(Json{{"n", 1}});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [ok, body] = answer.get();
    ASSERT_TRUE(ok);
    // Position 0 holds the first "later" answer, {"n":1}, and position 5 holds "second". Failures
    // and the unknown command stay in their own places with "ok":false.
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
    // The each form: one command, "later", with three argument objects, all held.
    ASSERT_FALSE(h.send(R"({"id":8,"cmd":"later","each":[{},{"k":1},{}]})", answer));
    ASSERT_EQ(h.held.size(), 3u);
    // Held calls are answered out of order, with a rejection among them. The message stays open
    // until held[1] answers too.
    h.held[2].resolve(Json(false));
    h.held[0].reject("gone \"away\"");
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the answer must wait for the slowest call";
    h.held[1].resolve(Json{{"n", 1}});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [ok, body] = answer.get();
    ASSERT_TRUE(ok);
    // In the each form, a rejected call is null in "results" and has its message in "errors",
    // keyed by its position as text. Keys with no entry mean no error and no bytes.
    EXPECT_EQ(Json::parse(body), Json::parse(R"({"results":[null,{"n":1},false],"errors":{"0":"gone \"away\""},"bytes":{}})"));
}

TEST(BatchMessage, ABadCallIsRefusedAloneAndABadBatchAsAWhole) {
    struct Case {
        const char* name;
        std::string text;
        // With no answers, parse_page_message must refuse the whole message, and the refusal text
        // is compared.
        std::optional<Json> answers;  // none: the message itself is refused
        std::string refusal = {};
    };
    // Depth is counted from the call object. The call is level 1, "args" is level 2, and 64 arrays
    // make 66 levels, over the bound. With 62 arrays the call reaches exactly 64 and passes.
    const std::string deep_call = R"({"cmd":"echo","args":{"a":)" + deep(64) + "}}";
    const std::string ok_call = R"({"cmd":"echo","args":{"x":1}})";
    const Json ok = Json::parse(R"({"ok":true,"result":{"x":1}})");
    // The answer that takes a refused call's place inside a batch. The refusal reason follows the
    // "malformed call: " prefix.
    const auto refused = [](const char* why) { return Json{{"ok", false}, {"error", std::string("malformed call: ") + why}}; };
    // A fault inside one call refuses only that call. A fault in the message's own keys ("batch"
    // not an array, a deep "id", a missing "cmd" in the each form) refuses the message. In the
    // each form, a null argument becomes {}, and 5 or [] is refused alone. Each arguments are
    // bounded as if wrapped in a call: 62 levels pass, and 63 do not, since 63 + 2 > 64.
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
    // A fresh Harness for each case keeps held replies and handler state from carrying over.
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
        // If the message was refused when it should have run, the refusal is printed.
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

// The reader of the page's many-calls form takes only plain text and leaves everything
// else to the full reading; what it takes must mean what the full reading makes of it,
// and what the full reading refuses it must never take.
TEST(PlainEachReader, TakesOnlyPlainTextAndReadsItAsTheFullReadingDoes) {
    // Taken means read_plain_each accepts the text. Left means the plain reader declines a valid
    // JSON text. Refused means the text is not JSON, so the full reading must also fail.
    enum Verdict { taken, left, refused };  // refused: left, and no valid JSON for the full reading
    struct Case {
        const char* name;
        std::string text;
        Verdict verdict;
    };
    // The form the page sends: an id, a command, and calls whose values are all plain strings.
    const std::string page = R"({"id":1,"cmd":"is_video_downloaded","each":[{"videoId":"a1"},{"videoId":"b_2-"}]})";
    const std::string huge(200000, 'x');
    // over_bound starts with one "{}" and adds kMaxCallsPerMessage more, so it holds the bound
    // plus one calls.
    std::string over_bound = R"({"cmd":"c","each":[{})";
    for (size_t i = 1; i <= wvshell::kMaxCallsPerMessage; ++i) over_bound += ",{}";
    over_bound += "]}";
    // call_of_keys(2) gives {"k0":"v","k1":"v"}. Sixteen keys are taken, and seventeen are left to
    // the full reading.
    const auto call_of_keys = [](int keys) {
        std::string call = "{";
        for (int k = 0; k < keys; ++k) call += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":\"v\"";
        return call + "}";
    };
    // Ids up to 18 digits are taken, and a 19-digit id is left. Any escape, non-ASCII byte,
    // non-string value, repeated key or extra key sends the text to the full reading. "As many
    // calls as the bound" drops the final ",{}]}" from over_bound and closes with "]}", leaving
    // exactly the bound.
    const std::vector<Case> cases = {
        {"the page's form", page, taken},
        {"JSON's whitespace everywhere", " \t\n\r{ \"id\" :\t7 ,\n\"cmd\" : \"c\" , \"each\" : [ { \"k\" : \"v\" } ,{ } ] } \r\n",
         taken},
        {"keys in any order, no id", R"({"each":[{"a":"1","b":"2","c":""}],"cmd":"c"})", taken},
        {"an id as text", R"({"id":"x-1","cmd":"c","each":[]})", taken},
        {"a negative id", R"({"id":-42,"cmd":"c","each":[{}]})", taken},
        {"id zero", R"({"id":0,"cmd":"c","each":[{}]})", taken},
        {"the longest id taken", R"({"id":999999999999999999,"cmd":"c","each":[{}]})", taken},
        {"a huge string", R"({"cmd":"c","each":[{"videoId":")" + huge + R"("}]})", taken},
        {"printable ASCII", R"({"cmd":"c","each":[{"k":" !#$%&'()*+,-./:;<=>?@[]^_`{|}~"}]})", taken},
        {"as many calls as the bound", over_bound.substr(0, over_bound.size() - 5) + "]}", taken},
        {"as many keys in a call as taken", R"({"cmd":"c","each":[)" + call_of_keys(16) + "]}", taken},
        // Left to the full reading, which takes them.
        {"an escaped quote", R"({"cmd":"c","each":[{"k":"a\"b"}]})", left},
        {"an escaped solidus", R"({"cmd":"c","each":[{"k":"a\/b"}]})", left},
        {"a unicode escape", R"({"cmd":"c","each":[{"k":"\u00e9"}]})", left},
        {"a surrogate pair", R"({"cmd":"c","each":[{"k":"\ud83d\ude00"}]})", left},
        {"an escape in a key", R"({"cmd":"c","each":[{"\u006b":"v"}]})", left},
        {"an escape in the command", R"({"cmd":"\u0063","each":[]})", left},
        {"UTF-8 text", "{\"cmd\":\"c\",\"each\":[{\"k\":\"caf\xc3\xa9\"}]}", left},
        {"a number", R"({"cmd":"c","each":[{"videoId":5}]})", left},
        {"null, true and false", R"({"cmd":"c","each":[{"a":null,"b":true,"c":false}]})", left},
        {"a nested object", R"({"cmd":"c","each":[{"a":{"b":"c"}}]})", left},
        {"an array value", R"({"cmd":"c","each":[{"a":["b"]}]})", left},
        {"elements that are no object", R"({"cmd":"c","each":[null,5,"a",[]]})", left},
        {"a key twice in a call", R"({"cmd":"c","each":[{"k":"a","k":"b"}]})", left},
        {"more keys in a call than a command takes", R"({"cmd":"c","each":[)" + call_of_keys(17) + "]}", left},
        {"the command twice", R"({"cmd":"a","cmd":"b","each":[]})", left},
        {"the calls twice", R"({"cmd":"c","each":[],"each":[{}]})", left},
        {"the id twice", R"({"id":1,"id":2,"cmd":"c","each":[]})", left},
        {"another key", R"({"cmd":"c","args":{},"each":[]})", left},
        {"a batch beside", R"({"cmd":"c","each":[],"batch":[]})", left},
        {"no command", R"({"each":[{"k":"v"}]})", left},
        {"no calls", R"({"cmd":"c"})", left},
        {"a command that is no string", R"({"cmd":1,"each":[]})", left},
        {"calls that are no array", R"({"cmd":"c","each":{}})", left},
        {"a fractional id", R"({"id":1.5,"cmd":"c","each":[]})", left},
        {"an id with an exponent", R"({"id":1e3,"cmd":"c","each":[]})", left},
        {"an id of 19 digits", R"({"id":1234567890123456789,"cmd":"c","each":[]})", left},
        {"an id that is null", R"({"id":null,"cmd":"c","each":[]})", left},
        {"an object as id", R"({"id":{},"cmd":"c","each":[]})", left},
        {"over the bound of calls", over_bound, left},
        // No valid JSON: neither reading takes them.
        {"a leading zero", R"({"id":01,"cmd":"c","each":[]})", refused},
        {"a lone minus", R"({"id":-,"cmd":"c","each":[]})", refused},
        {"a control character", "{\"cmd\":\"c\",\"each\":[{\"k\":\"a\x01\"}]}", refused},
        {"a raw tab in a string", "{\"cmd\":\"c\",\"each\":[{\"k\":\"a\tb\"}]}", refused},
        {"bytes that are no UTF-8", "{\"cmd\":\"c\",\"each\":[{\"k\":\"\xff\xfe\"}]}", refused},
        {"a bad escape", R"({"cmd":"c","each":[{"k":"\x"}]})", refused},
        {"a short unicode escape", R"({"cmd":"c","each":[{"k":"\u12"}]})", refused},
        {"a lone surrogate escape", R"({"cmd":"c","each":[{"k":"\udc00"}]})", refused},
        {"a trailing comma among calls", R"({"cmd":"c","each":[{"k":"v"},]})", refused},
        {"a trailing comma in a call", R"({"cmd":"c","each":[{"k":"v",}]})", refused},
        {"a trailing comma at the top", R"({"cmd":"c","each":[],})", refused},
        {"a missing colon", R"({"cmd":"c","each":[{"k" "v"}]})", refused},
        {"a missing comma", R"({"cmd":"c" "each":[]})", refused},
        {"text after the message", page + " x", refused},
        {"a second message", page + "{}", refused},
        {"whitespace JSON has not", "{\"cmd\":\"c\",\f\"each\":[]}", refused},
        {"single quotes", R"({'cmd':'c','each':[]})", refused},
        {"empty", "", refused},
        {"not an object", "[]", left},
    };
    // Whatever the plain reader takes must be valid JSON, and every refused text must fail both
    // readings with "not valid JSON".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plain = wvshell::read_plain_each(c.text);
        EXPECT_EQ(plain.has_value(), c.verdict == taken);
        EXPECT_EQ(Json::accept(c.text), c.verdict != refused);
        if (c.verdict == refused) {
            auto full = wvshell::parse_page_message(c.text);
            ASSERT_FALSE(full);
            EXPECT_EQ(full.error().message, "malformed call: not valid JSON");
        }
        if (!plain) continue;
        const Json tree = Json::parse(c.text);
        EXPECT_TRUE(plain->each);
        // The id is compared by value and by type, so "x-1" stays text and 0 stays a number. An
        // absent id must match a null Json.
        EXPECT_EQ(plain->id, tree.value("id", Json()));
        EXPECT_EQ(plain->id.type(), tree.value("id", Json()).type());
        EXPECT_EQ(plain->cmd, tree["cmd"].get<std::string>());
        // The plain reader never refuses a single call: it takes the whole message or leaves it.
        EXPECT_TRUE(plain->each_refused.empty());
        const Json& calls = tree["each"];
        ASSERT_EQ(plain->each_args.size(), calls.size());
        // Take is called on a copy, leaving plain->each_args as read for the tree and text checks.
        auto taken_args = plain->each_args;
        for (size_t i = 0; i < calls.size(); ++i) {
            // Taken calls keep their values as texts, with no parsed tree. Each key's text must
            // equal the string the full reading finds, and an unknown key gives nullopt.
            EXPECT_EQ(plain->each_args.tree(i), nullptr) << "kept as texts";
            for (const auto& [key, value] : calls[i].items())
                EXPECT_EQ(plain->each_args.text(i, key), std::optional<std::string_view>(value.get_ref<const std::string&>()));
            EXPECT_EQ(plain->each_args.text(i, "absent"), std::nullopt);
            EXPECT_EQ(taken_args.take(i), calls[i]);
        }
    }
    // Cut anywhere, the page's message is no JSON, and neither reading takes it.
    for (size_t size = 0; size < page.size(); ++size) {
        SCOPED_TRACE(page.substr(0, size));
        EXPECT_FALSE(wvshell::read_plain_each(page.substr(0, size)));
        EXPECT_FALSE(wvshell::parse_page_message(page.substr(0, size)));
    }
}

namespace {

// An application whose "held" calls each wait on the blocking pool until the test opens
// the gate, as calls waiting on a program or a store's lock do, and whose "quick" calls
// answer from the blocking pool at once. It counts how many held calls wait at a time.
struct GatedHarness {
    // Guards open, waiting and most_waiting, and is the mutex the changed condition is waited on
    // with.
    std::mutex mutex;
    std::condition_variable changed;
    // Once set, open stays true, so every held call arriving afterwards answers without waiting.
    bool open = false;
    // Waiting counts held calls blocked right now. most_waiting records the peak, which is checked
    // against kCallsInFlight.
    int waiting = 0, most_waiting = 0;
    wvshell::App app = wvshell::Builder()
                           .invoke_handler([this](const wvshell::AppHandle& app, wvshell::Invocation& call) {
                               if (call.name == "held")
                                   boost::asio::post(app.runtime().blocking_pool(), [this, reply = call.reply] {
                                       std::unique_lock lock(mutex);
                                       // The peak is raised under the lock before blocking, so
                                       // every held call that ever waits is counted.
                                       most_waiting = std::max(most_waiting, ++waiting);
                                       changed.wait(lock, [this] { return open; });
                                       --waiting;
                                       // Unlocking before resolving keeps the answer path, which
                                       // may start more of the message's calls, outside the mutex.
                                       lock.unlock();
                                       reply.resolve(Json(true));
                                   });
                               else if (call.name == "quick")
                                   boost::asio::post(app.runtime().blocking_pool(),
                                                     [reply = call.reply] { reply.resolve(Json("settings")); });
                               else return false;
                               return true;
                           })
                           .build(Harness::context());

    void open_gate() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // The destructor body runs before app is destroyed, so the gate opens first. No pool thread is
    // left blocked, even when an assertion ended the test with the gate shut.
    ~GatedHarness() { open_gate(); }
};

using Answer = std::pair<bool, std::string>;

// Unlike Harness::send, a parse refusal is put into the future as {false, message}. The window
// label lets calls come from different pages.
std::future<Answer> send_message(const wvshell::AppHandle& app, const std::string& text, const std::string& window) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto out = promise->get_future();
    auto message = wvshell::parse_page_message(text);
    if (!message) promise->set_value({false, message.error().message});
    else
        wvshell::invoke_message(app, std::move(*message), {true, window},
                                wvshell::Reply([promise](bool ok, std::string body) { promise->set_value({ok, body}); }));
    return out;
}

// many("each", "held", 2) gives {"id":1,"cmd":"held","each":[{},{}]}. The "batch" form gives
// {"id":1,"batch":[{"cmd":"held","args":{}},{"cmd":"held","args":{}}]}.
std::string many(const char* form, const char* cmd, size_t count) {
    std::string calls;
    for (size_t i = 0; i < count; ++i) {
        if (i) calls += ',';
        calls += form == std::string("each") ? std::string("{}") : R"({"cmd":")" + std::string(cmd) + R"(","args":{}})";
    }
    return form == std::string("each") ? R"({"id":1,"cmd":")" + std::string(cmd) + R"(","each":[)" + calls + "]}"
                                       : R"({"id":1,"batch":[)" + calls + "]}";
}

}  // namespace

// While one page's message of 2,000 calls waits (on the blocking pool, as calls waiting
// on a store or a program do), a call from another page is answered: the message's calls
// take turns, a few at a time, instead of filling the pool's queue in front of it.
TEST(BatchMessage, ACallSentBesideABigMessageIsAnsweredBeforeIt) {
    // The same check runs for both ways a page can send many calls.
    for (const char* form : {"each", "batch"}) {
        SCOPED_TRACE(form);
        GatedHarness h;
        auto big = send_message(h.app, many(form, "held", 2000), "main");
        // The second call comes from another window, "second", while all 2,000 held calls are
        // open.
        auto other = send_message(h.app, R"({"id":2,"cmd":"quick","args":{}})", "second");
        // Only a failure waits this long: the quick call is due as soon as a thread is free.
        ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the other page's call waits behind the big message";
        EXPECT_EQ(other.get(), Answer(true, "\"settings\""));
        // A zero wait only reads the state: the big message must still be unanswered, because the
        // gate is shut.
        EXPECT_EQ(big.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the big message's calls are all still held";
        h.open_gate();
        ASSERT_EQ(big.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto [ok, body] = big.get();
        ASSERT_TRUE(ok);
        const Json answers = Json::parse(body);
        if (form == std::string("each")) {
            ASSERT_EQ(answers["results"].size(), 2000u);
            EXPECT_EQ(answers["results"][1999], true);
            EXPECT_EQ(answers["errors"], Json::object());
        } else {
            ASSERT_EQ(answers.size(), 2000u);
            EXPECT_EQ(answers[1999], Json::parse(R"({"ok":true,"result":true})"));
        }
        std::lock_guard lock(h.mutex);
        // The peak number of held calls blocked at once stays within kCallsInFlight, even though
        // the message had 2,000 of them.
        EXPECT_LE(h.most_waiting, static_cast<int>(wvshell::kCallsInFlight));
    }
}

// The bound is stated in the refusal, which keeps the message's id so that it reaches
// its caller; a message at the bound runs whole.
TEST(BatchMessage, AMessageOverTheBoundOfCallsIsRefusedAsAWhole) {
    const size_t bound = wvshell::kMaxCallsPerMessage;
    struct Case {
        const char* form;
        size_t calls;
        bool refused;
    } cases[] = {{"each", bound, false}, {"each", bound + 1, true}, {"batch", bound + 1, true}, {"each", 100000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.form) + " " + std::to_string(c.calls));
        auto message = wvshell::parse_page_message(many(c.form, "echo", c.calls));
        if (c.refused) {
            ASSERT_FALSE(message);
            EXPECT_EQ(message.error().id, 1);
            // The refusal names both the count received and the bound.
            EXPECT_EQ(message.error().message, "too many calls in one message: " + std::to_string(c.calls) +
                                                   ", at most " + std::to_string(bound) + " are taken");
            continue;
        }
        // The message at the bound is then run for real through a Harness, and every call must
        // have its place in "results".
        ASSERT_TRUE(message) << message.error().message;
        Harness h;
        auto answer = send_message(h.app, many(c.form, "echo", c.calls), "main");
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(Json::parse(answer.get().second)["results"].size(), c.calls);
    }
}

// Many calls of one command go to the application's handler for such sets when it
// takes them, without the calls refused on their own, and its answers, results and
// errors, land at their calls' places; a set it declines runs call by call with its
// arguments untouched.
TEST(BatchMessage, ManyCallsGoToTheEachHandlerWhenItTakesThem) {
    std::vector<std::string> taken_names;
    size_t taken_calls = 0;
    wvshell::App app = wvshell::Builder()
                           .invoke_handler([](const wvshell::AppHandle&, wvshell::Invocation& call) {
                               if (call.name != "one" && call.name != "many") return false;
                               call.reply.resolve(Json{{"alone", call.args}});
                               return true;
                           })
                           .each_handler([&](const wvshell::AppHandle&, wvshell::EachInvocation& calls) {
                               taken_names.push_back(calls.name);
                               if (calls.name != "many") return false;
                               // Three of the four calls reach the handler: the element 5 is
                               // refused before the set is handed over.
                               taken_calls = calls.args.size();
                               std::vector<wvshell::EachAnswer> answers;
                               for (size_t i = 0; i < calls.args.size(); ++i) {
                                   const Json args = calls.args.take(i);
                                   // A successful EachAnswer carries a JSON text, which appears
                                   // parsed in "results". A failed one carries the message that
                                   // goes into "errors".
                                   answers.push_back(args.contains("fail") ? wvshell::EachAnswer{false, "failed"}
                                                                           : wvshell::EachAnswer{true, args.dump()});
                               }
                               // The handler's three answers, in order, land at positions 0, 2 and
                               // 3, around the call refused earlier.
                               calls.answered(std::move(answers));
                               return true;
                           })
                           .build(Harness::context());
    auto many_answer = send_message(app, R"({"id":1,"cmd":"many","each":[{"a":1},5,{"fail":1},{"a":2}]})", "main");
    auto one_answer = send_message(app, R"({"id":2,"cmd":"one","each":[{"b":1},{}]})", "main");
    // The two "many" calls in a batch go to invoke_handler one by one, so the each handler never
    // sees them.
    auto batch_answer = send_message(app, R"({"id":3,"batch":[{"cmd":"many"},{"cmd":"many"}]})", "main");
    EXPECT_EQ(Json::parse(many_answer.get().second),
              Json::parse(R"({"results":[{"a":1},null,null,{"a":2}],"errors":{"1":"malformed call: \"args\" must be an object","2":"failed"},"bytes":{}})"));
    EXPECT_EQ(taken_calls, 3u);
    EXPECT_EQ(Json::parse(one_answer.get().second),
              Json::parse(R"({"results":[{"alone":{"b":1}},{"alone":{}}],"errors":{},"bytes":{}})"));
    EXPECT_EQ(Json::parse(batch_answer.get().second),
              Json::parse(R"([{"ok":true,"result":{"alone":{}}},{"ok":true,"result":{"alone":{}}}])"))
        << "a batch is no set of one command";
    // The each handler was offered only the two each-form messages, "many" and "one", and never
    // the batch.
    EXPECT_EQ(taken_names, (std::vector<std::string>{"many", "one"}));
}
