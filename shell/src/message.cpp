#include "wvshell/message.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace wvshell {

bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::string base64(std::string_view in) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

namespace {

auto refuse(std::string why, Json id = nullptr) {
    return std::unexpected(MessageError{std::move(id), "malformed call: " + std::move(why)});
}

std::string too_deep() { return "nested deeper than " + std::to_string(kMaxMessageDepth) + " levels"; }

// Levels of arrays and objects; only called on trees whose depth is already bounded.
int tree_depth(const Json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& member : value) deepest = std::max(deepest, tree_depth(member));
    return deepest + 1;
}

std::expected<CallMessage, MessageError> call_from(Json& message) {
    if (!message.is_object()) return refuse("not a JSON object");
    CallMessage call;
    if (auto id = message.find("id"); id != message.end()) call.id = std::move(*id);
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return refuse("\"cmd\" must be a string", call.id);
    call.cmd = cmd->get<std::string>();
    if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) return refuse("\"args\" must be an object", call.id);
        call.args = std::move(*args);
    }
    return call;
}

// The batch envelope and its array add two levels to each call's own; in the "each"
// form the array holds the calls' arguments, one level below where a call would start.
constexpr int kBatchLevels = 2;

// A call of the "each" form as the batch's call it stands for, its command named once
// by the message: its arguments nest one level less deep than a call holding them.
std::expected<CallMessage, MessageError> each_call(Json& args) {
    if (!args.is_null() && !args.is_object()) return refuse("\"args\" must be an object");
    CallMessage call;
    if (!args.is_null()) call.args = std::move(args);
    return call;
}

// A batch's tree with every value deeper than a call may be left out, and which of
// its calls lost something that way. The parser keeps its own stack, not the
// machine's, so the text may be nested any deeper.
struct PrunedTree {
    Json tree;
    std::vector<bool> cut;     // by call
    bool cut_elsewhere = false;
};

PrunedTree parse_pruned(std::string_view text) {
    PrunedTree out;
    bool in_batch = false, in_each = false;
    long call = -1;
    const int deepest_start = kMaxMessageDepth + kBatchLevels - 1;
    auto keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        if (event == E::key && depth == 1) {
            in_each = parsed == "each";
            in_batch = in_each || parsed == "batch";
        }
        const bool starts = event == E::object_start || event == E::array_start;
        if (in_batch && depth == 2 && (starts || event == E::value)) {
            ++call;
            out.cut.push_back(false);
        }
        if (!starts || depth <= deepest_start - (in_each ? 1 : 0)) return true;
        if (in_batch && call >= 0) out.cut[call] = true;
        else out.cut_elsewhere = true;
        return false;
    };
    out.tree = Json::parse(text, keep, false);
    return out;
}

std::expected<PageMessage, MessageError> parse(std::string_view text, bool batch_allowed) {
    const bool shallow = nesting_within(text, kMaxMessageDepth);
    if (!shallow && !batch_allowed) return refuse(too_deep());
    PrunedTree pruned;
    if (shallow) pruned.tree = Json::parse(text, nullptr, false);
    else pruned = parse_pruned(text);
    Json& message = pruned.tree;
    if (message.is_discarded()) return refuse("not valid JSON");
    auto batch = batch_allowed && message.is_object() ? message.find("batch") : message.end();
    bool each = false;
    if (batch == message.end() && batch_allowed && message.is_object()) {
        batch = message.find("each");
        each = batch != message.end();
    }
    if (batch == message.end() || pruned.cut_elsewhere) {
        if (!shallow) return refuse(too_deep());
        auto call = call_from(message);
        if (!call) return std::unexpected(std::move(call.error()));
        return PageMessage(std::move(*call));
    }
    BatchMessage out;
    out.each = each;
    if (auto id = message.find("id"); id != message.end()) out.id = std::move(*id);
    if (!batch->is_array()) return refuse(each ? "\"each\" must be an array" : "\"batch\" must be an array", out.id);
    if (batch->size() > kMaxCallsPerMessage)
        return std::unexpected(MessageError{std::move(out.id), too_many_calls_text(batch->size())});
    if (each) {
        auto cmd = message.find("cmd");
        if (cmd == message.end() || !cmd->is_string()) return refuse("\"cmd\" must be a string", out.id);
        out.cmd = cmd->get<std::string>();
    }
    out.calls.reserve(batch->size());
    size_t index = 0;
    for (auto& element : *batch) {
        const bool cut = index < pruned.cut.size() && pruned.cut[index];
        ++index;
        // Within a text no deeper than the bound, a call sits two levels down and is
        // within it too: only a pruned tree needs each call's depth measured.
        if (cut || (!shallow && tree_depth(element) + (each ? 1 : 0) > kMaxMessageDepth))
            out.calls.push_back(refuse(too_deep()));
        else if (each) out.calls.push_back(each_call(element));
        else if (element.is_object() && (element.contains("batch") || element.contains("each")))
            out.calls.push_back(refuse("a batch inside a batch"));
        else out.calls.push_back(call_from(element));
    }
    return PageMessage(std::move(out));
}

// One call's answer within a batch: a result's JSON text, an error text or bytes.
struct CallAnswer {
    enum Kind { result, error, bytes } kind = error;
    std::string text;
};

std::string json_string(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

// A batch's answer: one object per call, in order.
std::string batch_text(const std::vector<CallAnswer>& answers) {
    std::string out = "[";
    for (size_t i = 0; i < answers.size(); ++i) {
        if (i) out += ',';
        const auto& a = answers[i];
        if (a.kind == CallAnswer::result) out += "{\"ok\":true,\"result\":" + a.text + "}";
        else if (a.kind == CallAnswer::bytes) out += "{\"ok\":true,\"bytes\":\"" + base64(a.text) + "\"}";
        else out += "{\"ok\":false,\"error\":" + json_string(a.text) + "}";
    }
    return out + "]";
}

// The answer of many calls of one command: the results in order (null where a call
// failed or gave bytes), then the failures and the byte results by position. The
// results of a pass over thousands of items are mostly small values, which would
// otherwise travel wrapped in an object each.
std::string each_text(const std::vector<CallAnswer>& answers) {
    std::string results = "{\"results\":[", errors, bytes;
    for (size_t i = 0; i < answers.size(); ++i) {
        if (i) results += ',';
        const auto& a = answers[i];
        if (a.kind == CallAnswer::result) {
            results += a.text;
            continue;
        }
        results += "null";
        std::string& to = a.kind == CallAnswer::bytes ? bytes : errors;
        if (!to.empty()) to += ',';
        to += '"' + std::to_string(i) + "\":" + (a.kind == CallAnswer::bytes ? '"' + base64(a.text) + '"' : json_string(a.text));
    }
    return results + "],\"errors\":{" + errors + "},\"bytes\":{" + bytes + "}}";
}

// Collects a batch's answers in the calls' order and sends them together after the last.
class BatchAnswer {
public:
    BatchAnswer(size_t count, bool each, Reply reply)
        : answers_(count), remaining_(count), each_(each), reply_(std::move(reply)) {}

    void set(size_t index, CallAnswer answer) {
        std::string done;
        {
            std::lock_guard lock(mutex_);
            answers_[index] = std::move(answer);
            if (--remaining_ != 0) return;
            done = each_ ? each_text(answers_) : batch_text(answers_);
            answers_.clear();
        }
        reply_.resolve_json_text(std::move(done));
    }

    // The answers of the calls at positions `at`, in that order, under one lock.
    void set_all(const std::vector<size_t>& at, std::vector<EachAnswer> answers) {
        std::string done;
        {
            std::lock_guard lock(mutex_);
            for (size_t k = 0; k < at.size(); ++k) {
                if (k < answers.size())
                    answers_[at[k]] = {answers[k].ok ? CallAnswer::result : CallAnswer::error, std::move(answers[k].text)};
                else answers_[at[k]] = {CallAnswer::error, "the call was not answered"};
            }
            remaining_ -= at.size();
            if (remaining_ != 0) return;
            done = each_ ? each_text(answers_) : batch_text(answers_);
            answers_.clear();
        }
        reply_.resolve_json_text(std::move(done));
    }

private:
    std::mutex mutex_;
    std::vector<CallAnswer> answers_;
    size_t remaining_;
    const bool each_;
    Reply reply_;
};

// Starts a message's calls kCallsInFlight at a time, the next as one ends. Whoever
// ends a call may start the next (a worker, a thread of the blocking pool, or the
// caller itself when a call is answered at once): one loop at a time starts calls,
// and a call that ends inside it only frees its place, so a run of calls answered
// at once never nests.
class Turns {
public:
    Turns(WeakAppHandle app, std::vector<Invocation> calls) : app_(std::move(app)), calls_(std::move(calls)) {}

    // Starts the first calls; the caller holds the only other reference until then.
    void begin() {
        {
            std::lock_guard lock(mutex_);
            starting_ = true;
        }
        start_calls();
    }

    void ended() {
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
            if (starting_) return;
            starting_ = true;
        }
        start_calls();
    }

private:
    void start_calls() {
        for (;;) {
            size_t index;
            {
                std::lock_guard lock(mutex_);
                if (next_ == calls_.size() || in_flight_ == kCallsInFlight) {
                    starting_ = false;
                    return;
                }
                index = next_++;
                ++in_flight_;
            }
            // Each element is moved out once, by the one loop running: no lock needed.
            Invocation call = std::move(calls_[index]);
            if (auto app = app_.lock()) app.invoke(std::move(call));
            else call.reply.reject("the application has ended");
        }
    }

    std::mutex mutex_;
    const WeakAppHandle app_;
    std::vector<Invocation> calls_;
    size_t next_ = 0, in_flight_ = 0;
    bool starting_ = false;
};

}  // namespace

std::string too_many_calls_text(std::size_t calls) {
    return "too many calls in one message: " + std::to_string(calls) + ", at most " +
           std::to_string(kMaxCallsPerMessage) + " are taken";
}

std::expected<CallMessage, MessageError> parse_call_message(std::string_view text) {
    auto message = parse(text, false);
    if (!message) return std::unexpected(std::move(message.error()));
    return std::get<CallMessage>(std::move(*message));
}

std::expected<PageMessage, MessageError> parse_page_message(std::string_view text) { return parse(text, true); }

void invoke_message(const AppHandle& app, PageMessage message, const Caller& caller, Reply reply) {
    if (auto* call = std::get_if<CallMessage>(&message)) {
        app.invoke(Invocation{std::move(call->cmd), std::move(call->args), caller, std::move(reply)});
        return;
    }
    auto& batch = std::get<BatchMessage>(message);
    auto& calls = batch.calls;
    if (calls.empty()) {
        reply.resolve_json_text(batch.each ? each_text({}) : batch_text({}));
        return;
    }
    auto answer = std::make_shared<BatchAnswer>(calls.size(), batch.each, std::move(reply));
    // Refused calls are answered first; the others go to the application's handler for
    // many calls of one command when it takes them, all answered at once, else in
    // turns, where each answer also frees its call's place.
    std::vector<size_t> runnable_at;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i]) runnable_at.push_back(i);
        else answer->set(i, {CallAnswer::error, std::move(calls[i].error().message)});
    }
    if (runnable_at.empty()) return;
    if (batch.each) {
        EachInvocation each{batch.cmd, {}, caller, {}};
        each.args.reserve(runnable_at.size());
        for (size_t i : runnable_at) each.args.push_back(std::move(calls[i]->args));
        each.answered = [answer, runnable_at](std::vector<EachAnswer> answers) {
            answer->set_all(runnable_at, std::move(answers));
        };
        if (app.invoke_each(each)) return;
        for (size_t k = 0; k < runnable_at.size(); ++k) calls[runnable_at[k]]->args = std::move(each.args[k]);
    }
    auto turns = std::make_shared<std::optional<Turns>>();
    std::vector<Invocation> runnable;
    for (size_t i : runnable_at) {
        Reply one(
            [answer, turns, i](bool ok, std::string body) {
                answer->set(i, {ok ? CallAnswer::result : CallAnswer::error, std::move(body)});
                if (*turns) (*turns)->ended();
            },
            [answer, turns, i](std::string bytes) {
                answer->set(i, {CallAnswer::bytes, std::move(bytes)});
                if (*turns) (*turns)->ended();
            });
        runnable.push_back(
            Invocation{batch.each ? batch.cmd : std::move(calls[i]->cmd), std::move(calls[i]->args), caller, std::move(one)});
    }
    turns->emplace(app.weak(), std::move(runnable));
    (*turns)->begin();
}

}  // namespace wvshell
