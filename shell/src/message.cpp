#include "wvshell/message.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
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

std::string malformed(std::string_view why) { return "malformed call: " + std::string(why); }

auto refuse(std::string_view why, Json id = nullptr) { return std::unexpected(MessageError{std::move(id), malformed(why)}); }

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

// Reads the plain many-calls form; every step answers false at the first thing it does
// not take, leaving the text to the full reading.
class PlainEachReader {
public:
    explicit PlainEachReader(std::string_view text) : text_(text) {}

    std::optional<BatchMessage> read() {
        BatchMessage out;
        out.each = true;
        bool id = false, cmd = false, each = false;
        if (!eat('{')) return std::nullopt;
        do {
            auto key = string();
            if (!key || !eat(':')) return std::nullopt;
            if (*key == "id" && !id) {
                if (!read_id(out.id)) return std::nullopt;
                id = true;
            } else if (*key == "cmd" && !cmd) {
                auto name = string();
                if (!name) return std::nullopt;
                out.cmd = *name;
                cmd = true;
            } else if (*key == "each" && !each) {
                if (!read_calls(out.each_args)) return std::nullopt;
                each = true;
            } else return std::nullopt;
        } while (eat(','));
        if (!eat('}')) return std::nullopt;
        space();
        if (at_ != text_.size() || !cmd || !each) return std::nullopt;
        return out;
    }

private:
    void space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool eat(char c) {
        space();
        if (at_ == text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool at(char c) {
        space();
        return at_ < text_.size() && text_[at_] == c;
    }

    // A string of printable ASCII without escapes, as it stands in the text.
    std::optional<std::string_view> string() {
        if (!eat('"')) return std::nullopt;
        const size_t from = at_;
        for (; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            if (c == '"') return text_.substr(from, at_++ - from);
            if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
        }
        return std::nullopt;
    }

    // A string as above, or an integer without fraction or exponent that fits in 64
    // bits, typed as the full reading types it (unsigned unless negative).
    bool read_id(Json& id) {
        if (at('"')) {
            auto text = string();
            if (text) id = std::string(*text);
            return text.has_value();
        }
        const size_t from = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        const size_t digits = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        const size_t count = at_ - digits;
        if (count == 0 || count > 18 || (count > 1 && text_[digits] == '0')) return false;
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
        const char* first = text_.data() + from;
        const char* last = text_.data() + at_;
        if (text_[from] == '-') {
            std::int64_t v = 0;
            if (std::from_chars(first, last, v).ptr != last) return false;
            id = v;
        } else {
            std::uint64_t v = 0;
            if (std::from_chars(first, last, v).ptr != last) return false;
            id = v;
        }
        return true;
    }

    // An array of objects of strings, no key twice in one, at most the bound of them.
    // A call's keys are compared with each other, so an object of more than a command
    // takes is left to the full reading.
    static constexpr size_t kMostKeys = 16;
    bool read_calls(EachArgs& args) {
        if (!eat('[')) return false;
        args.reserve(0, text_.size());
        if (eat(']')) return true;
        do {
            if (args.size() == kMaxCallsPerMessage || !eat('{')) return false;
            args.push_texts();
            keys_.clear();
            if (eat('}')) continue;
            do {
                auto key = string();
                if (!key || keys_.size() == kMostKeys || !eat(':')) return false;
                auto value = string();
                if (!value || std::ranges::find(keys_, *key) != keys_.end()) return false;
                keys_.push_back(*key);
                args.add_text(*key, *value);
            } while (eat(','));
            if (!eat('}')) return false;
        } while (eat(','));
        return eat(']');
    }

    std::string_view text_;
    size_t at_ = 0;
    std::vector<std::string_view> keys_;  // the keys of the element being read
};

std::expected<PageMessage, MessageError> parse(std::string_view text, bool batch_allowed) {
    if (batch_allowed)
        if (auto plain = read_plain_each(text)) return PageMessage(std::move(*plain));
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
    if (each) out.each_args.reserve(batch->size(), 0);
    else out.calls.reserve(batch->size());
    size_t index = 0;
    for (auto& element : *batch) {
        const bool cut = index < pruned.cut.size() && pruned.cut[index];
        ++index;
        // Within a text no deeper than the bound, a call sits two levels down and is
        // within it too: only a pruned tree needs each call's depth measured. In the
        // "each" form an element is a call's arguments, nesting one level less deep
        // than a call holding them.
        const bool too_deep_call = cut || (!shallow && tree_depth(element) + (each ? 1 : 0) > kMaxMessageDepth);
        if (each) {
            if (too_deep_call) out.each_refused.emplace_back(index - 1, malformed(too_deep()));
            else if (element.is_null()) out.each_args.push_tree(Json::object());
            else if (!element.is_object()) out.each_refused.emplace_back(index - 1, malformed("\"args\" must be an object"));
            else out.each_args.push_tree(std::move(element));
        } else if (too_deep_call) out.calls.push_back(refuse(too_deep()));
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

std::optional<BatchMessage> read_plain_each(std::string_view text) { return PlainEachReader(text).read(); }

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
    const size_t count = batch.each ? batch.each_args.size() + batch.each_refused.size() : batch.calls.size();
    if (count == 0) {
        reply.resolve_json_text(batch.each ? each_text({}) : batch_text({}));
        return;
    }
    auto answer = std::make_shared<BatchAnswer>(count, batch.each, std::move(reply));
    // Refused calls are answered first; the others go to the application's handler for
    // many calls of one command when it takes them, all answered at once, else in
    // turns, where each answer also frees its call's place.
    std::vector<size_t> runnable_at;
    std::vector<std::pair<std::string, Json>> runnable;  // command and arguments
    if (batch.each) {
        auto refused = batch.each_refused.begin();
        for (size_t i = 0; i < count; ++i) {
            if (refused != batch.each_refused.end() && refused->first == i) {
                answer->set(i, {CallAnswer::error, std::move(refused->second)});
                ++refused;
            } else runnable_at.push_back(i);
        }
        if (runnable_at.empty()) return;
        EachInvocation each{batch.cmd, std::move(batch.each_args), caller, {}};
        each.answered = [answer, runnable_at](std::vector<EachAnswer> answers) {
            answer->set_all(runnable_at, std::move(answers));
        };
        if (app.invoke_each(each)) return;
        for (size_t k = 0; k < runnable_at.size(); ++k) runnable.emplace_back(batch.cmd, each.args.take(k));
    } else {
        for (size_t i = 0; i < count; ++i) {
            auto& call = batch.calls[i];
            if (!call) answer->set(i, {CallAnswer::error, std::move(call.error().message)});
            else {
                runnable_at.push_back(i);
                runnable.emplace_back(std::move(call->cmd), std::move(call->args));
            }
        }
        if (runnable_at.empty()) return;
    }
    auto turns = std::make_shared<std::optional<Turns>>();
    std::vector<Invocation> invocations;
    invocations.reserve(runnable.size());
    for (size_t k = 0; k < runnable.size(); ++k) {
        const size_t i = runnable_at[k];
        Reply one(
            [answer, turns, i](bool ok, std::string body) {
                answer->set(i, {ok ? CallAnswer::result : CallAnswer::error, std::move(body)});
                if (*turns) (*turns)->ended();
            },
            [answer, turns, i](std::string bytes) {
                answer->set(i, {CallAnswer::bytes, std::move(bytes)});
                if (*turns) (*turns)->ended();
            });
        invocations.push_back(Invocation{std::move(runnable[k].first), std::move(runnable[k].second), caller, std::move(one)});
    }
    turns->emplace(app.weak(), std::move(invocations));
    (*turns)->begin();
}

}  // namespace wvshell
