#pragma once
// A call as it crosses the bridge from any front end (window, loopback socket,
// headless host): one JSON object {"id": any, "cmd": "name", "args": {...}}.
// Everything else is refused with a message, never with an exception, and the
// text's nesting is bounded before any tree is built: copying or writing out a
// value recurses once per level.
#include "wvshell/app.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace wvshell {

// Deeper than any call of the page needs, far shallower than a stack allows.
inline constexpr int kMaxMessageDepth = 64;

struct CallMessage {
    Json id;        // null when the message has none
    std::string cmd;
    Json args = Json::object();  // a missing or null "args" is an empty object
};

// The refusal names what is wrong; `id` is filled in when the message had one,
// so the answer can still reach its caller.
struct MessageError {
    Json id;
    std::string message;
};

std::expected<CallMessage, MessageError> parse_call_message(std::string_view text);

// Whether no array or object in the JSON text is nested deeper than `limit`.
// Brackets inside strings do not count; the text need not be valid JSON.
bool nesting_within(std::string_view text, int limit);

}  // namespace wvshell
