#pragma once
// A call as it crosses the bridge from any front end (window, loopback socket,
// headless host): one JSON object {"id": any, "cmd": "name", "args": {...}}.
// Everything else is refused with a message, never with an exception, and the
// text's nesting is bounded before any tree is built: copying or writing out a
// value recurses once per level.
//
// The page may also send the calls it made in one turn of its event loop as one
// message, {"id": any, "batch": [{"cmd": ..., "args": ...}, ...]}, which is answered
// once every call in it has been: a JSON array with one answer per call, in order,
// each {"ok": true, "result": value}, {"ok": true, "bytes": "<base64>"} or
// {"ok": false, "error": "text"}. One page message then costs one crossing each way
// however many calls it carries.
//
// Many calls of one command may go as {"id": any, "cmd": "name", "each": [{...}, ...]},
// one element of arguments per call, answered once every call has been, by position:
// {"results": [value or null, ...], "errors": {"<i>": "text"}, "bytes": {"<i>": "<base64>"}},
// a call that failed or gave bytes having null among the results. A page that asks
// about thousands of items then sends, reads and settles no object per item.
//
// A message's calls take turns with every other command: a few of them run at a time,
// the next starting as one ends, so that a command sent meanwhile, from this page or
// another, is not queued behind thousands of them. A message holds at most
// kMaxCallsPerMessage calls; a longer one is refused as a whole.
#include "wvshell/app.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wvshell {

// Deeper than any call of the page needs, far shallower than a stack allows.
inline constexpr int kMaxMessageDepth = 64;

// Four times the page's largest slice of many calls (2,500), and more than it makes in
// one turn of its event loop.
inline constexpr std::size_t kMaxCallsPerMessage = 10000;

// How many calls of one message run at a time: half the runtime's blocking pool, so
// that a message of slow calls (each waiting on a program or a store's lock) leaves
// threads to every other command.
inline constexpr std::size_t kCallsInFlight = 8;

// The refusal of a message with `calls` calls, over the bound.
std::string too_many_calls_text(std::size_t calls);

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

// A batch's calls (of either spelling); one that is malformed is refused on its own,
// the others still run.
struct BatchMessage {
    Json id;
    bool each = false;  // answered in the form of many calls of one command
    std::string cmd;    // that command, named once for them all
    std::vector<std::expected<CallMessage, MessageError>> calls;  // a batch's
    // Many calls of one command: the arguments of those well formed, in order, and the
    // refusal of every other by its position among all, in order of position.
    EachArgs each_args;
    std::vector<std::pair<std::size_t, std::string>> each_refused;
};

using PageMessage = std::variant<CallMessage, BatchMessage>;

std::expected<CallMessage, MessageError> parse_call_message(std::string_view text);

// A single call or a batch.
std::expected<PageMessage, MessageError> parse_page_message(std::string_view text);

// The many-calls form as the page sends it, {"id": n, "cmd": "name", "each": [{"key":
// "text", ...}, ...]}, read straight from the text with every element kept as texts.
// It takes only plain text: strings of printable ASCII without escapes, an id that is
// such a string or an integer, no other key and none twice, no more calls than the
// bound. Anything else is left (nullopt) to parse_page_message's full reading, which
// decides what it means or refuses it.
std::optional<BatchMessage> read_plain_each(std::string_view text);

// Runs a parsed message as `caller`; a batch answers through `reply` with its array
// (as JSON text) once every call has answered. A single call answers as it would alone.
// Many calls of one command go to the application's handler for such sets when it
// takes them (AppHandle::invoke_each); otherwise they run in turns, as a batch's do.
void invoke_message(const AppHandle& app, PageMessage message, const Caller& caller, Reply reply);

// Whether no array or object in the JSON text is nested deeper than `limit`.
// Brackets inside strings do not count; the text need not be valid JSON.
bool nesting_within(std::string_view text, int limit);

// Standard base64 with padding, for bytes that travel inside JSON text.
std::string base64(std::string_view bytes);

}  // namespace wvshell
