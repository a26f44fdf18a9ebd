#include "wvshell/message.hpp"

#include <memory>
#include <mutex>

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

// The batch envelope and its array add two levels to each call's own.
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
    bool in_batch = false;
    long call = -1;
    const int deepest_start = kMaxMessageDepth + kBatchLevels - 1;
    auto keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        if (event == E::key && depth == 1) in_batch = parsed == "batch";
        const bool starts = event == E::object_start || event == E::array_start;
        if (in_batch && depth == 2 && (starts || event == E::value)) {
            ++call;
            out.cut.push_back(false);
        }
        if (!starts || depth <= deepest_start) return true;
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
    if (batch == message.end() || pruned.cut_elsewhere) {
        if (!shallow) return refuse(too_deep());
        auto call = call_from(message);
        if (!call) return std::unexpected(std::move(call.error()));
        return PageMessage(std::move(*call));
    }
    BatchMessage out;
    if (auto id = message.find("id"); id != message.end()) out.id = std::move(*id);
    if (!batch->is_array()) return refuse("\"batch\" must be an array", out.id);
    out.calls.reserve(batch->size());
    size_t index = 0;
    for (auto& element : *batch) {
        const bool cut = index < pruned.cut.size() && pruned.cut[index];
        ++index;
        if (cut || tree_depth(element) > kMaxMessageDepth) out.calls.push_back(refuse(too_deep()));
        else if (element.is_object() && element.contains("batch")) out.calls.push_back(refuse("a batch inside a batch"));
        else out.calls.push_back(call_from(element));
    }
    return PageMessage(std::move(out));
}

// Collects a batch's answers in the calls' order and sends them together after the last.
class BatchAnswer {
public:
    BatchAnswer(size_t count, Reply reply) : answers_(count), remaining_(count), reply_(std::move(reply)) {}

    void set(size_t index, std::string answer) {
        std::string done;
        {
            std::lock_guard lock(mutex_);
            answers_[index] = std::move(answer);
            if (--remaining_ != 0) return;
            size_t size = 2;
            for (const auto& a : answers_) size += a.size() + 1;
            done.reserve(size);
            done += '[';
            for (size_t i = 0; i < answers_.size(); ++i) {
                if (i) done += ',';
                done += answers_[i];
            }
            done += ']';
            answers_.clear();
        }
        reply_.resolve_json_text(std::move(done));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> answers_;
    size_t remaining_;
    Reply reply_;
};

std::string failure(const std::string& message) {
    return Json{{"ok", false}, {"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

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
    auto& calls = std::get<BatchMessage>(message).calls;
    if (calls.empty()) {
        reply.resolve_json_text("[]");
        return;
    }
    auto answer = std::make_shared<BatchAnswer>(calls.size(), std::move(reply));
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!calls[i]) {
            answer->set(i, failure(calls[i].error().message));
            continue;
        }
        Reply one(
            [answer, i](bool ok, std::string body) {
                answer->set(i, ok ? "{\"ok\":true,\"result\":" + body + "}" : failure(body));
            },
            [answer, i](std::string bytes) { answer->set(i, "{\"ok\":true,\"bytes\":\"" + base64(bytes) + "\"}"); });
        app.invoke(Invocation{std::move(calls[i]->cmd), std::move(calls[i]->args), caller, std::move(one)});
    }
}

}  // namespace wvshell
