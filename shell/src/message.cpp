#include "wvshell/message.hpp"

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

std::expected<CallMessage, MessageError> parse_call_message(std::string_view text) {
    auto refuse = [](std::string why, Json id = nullptr) {
        return std::unexpected(MessageError{std::move(id), "malformed call: " + std::move(why)});
    };
    if (!nesting_within(text, kMaxMessageDepth))
        return refuse("nested deeper than " + std::to_string(kMaxMessageDepth) + " levels");
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded()) return refuse("not valid JSON");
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

}  // namespace wvshell
