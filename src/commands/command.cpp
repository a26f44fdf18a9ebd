/*
 * Command answers are turned into JSON text, and a call's arguments are taken with the shell's
 * error wording. A CommandValue holds either a JSON tree or finished text, and json_text
 * serialises only the tree case. Each CommandCall accessor looks its key up through lookup_in and
 * then checks the type. A missing key, a wrong type and an unmanaged state each produce their own
 * error message. rejected wraps an error as a finished command task, so a failed argument is
 * answered the same way as a body's result.
 */
#include "commands/command.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace trelvo_lib {

namespace {

// Names a value's type for type errors. Signed and unsigned numbers are both called integers,
// strings are shown quoted by dump, and every other type falls to "map".
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string {}", v.dump());
        case Json::value_t::array: return "sequence";
        default: return "map";
    }
}

}  // namespace

// Consumes the value, so finished text is moved out rather than copied.
void CommandValue::send(const wvshell::Reply& reply) && { reply.resolve_json_text(std::move(*this).json_text()); }

std::string CommandValue::json_text() && {
    const Json* value = std::get_if<0>(&value_);
    // Index 1 is text already in JSON form and goes out unchanged.
    if (!value) return std::move(std::get<1>(value_));
    // The answers of thousands of checks are mostly these (a path is printable ASCII
    // with nothing to escape), and a serialiser set up for each would cost more than
    // the check.
    if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
    if (value->is_null()) return "null";
    // Printable ASCII with no quote or backslash needs no escaping, so quoting it gives the same
    // text dump would.
    if (const auto* text = value->get_ptr<const std::string*>();
        text && std::ranges::all_of(*text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }))
        return '"' + *text + '"';
    // Compact dump. Invalid UTF-8 is replaced instead of throwing.
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<const Json*> CommandCall::lookup_in(const Json& args, std::string_view key) {
    // Arguments that are not an object hold no keys. A missing key is a null pointer, not an
    // error, so each caller picks its own message.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::string CommandCall::missing_key_text(std::string_view key) const {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command_,
                       command_, key);
}

Result<std::string> CommandCall::text_in(const Json& args, std::string_view key) const {
    auto v = lookup_in(args, key);
    // Only an absent key counts as missing. A JSON null fails the string check below and is
    // reported as type "null".
    if (!*v) return fail(missing_key_text(key));
    if (!(*v)->is_string())
        return fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key,
                                command_, describe(**v)));
    return (*v)->get<std::string>();
}

Result<std::string> CommandCall::text_in(const wvshell::EachArgs& args, std::size_t i, std::string_view key) const {
    // Arguments kept as a tree are checked like a single call's. Otherwise they are held as texts,
    // and only absence can fail.
    if (const Json* tree = args.tree(i)) return text_in(*tree, key);
    // Kept as texts, every member is a string.
    auto text = args.text(i, key);
    if (!text) return fail(missing_key_text(key));
    return std::string(*text);
}

Result<std::optional<std::string>> CommandCall::optional_text(std::string_view key) const {
    auto v = lookup(key);
    // A null and a missing key both give an empty optional. Any other non-string is an error.
    if (!*v || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string())
        return fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key,
                                command_, describe(**v)));
    return std::optional<std::string>((*v)->get<std::string>());
}

Result<bool> CommandCall::boolean(std::string_view key) const {
    auto v = lookup(key);
    if (!*v) return fail(missing_key_text(key));
    if (!(*v)->is_boolean())
        return fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a boolean", key,
                                command_, describe(**v)));
    return (*v)->get<bool>();
}

std::string CommandCall::missing_state_text(std::string_view key) const {
    return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
                       "this command",
                       key, command_);
}

namespace command_detail {

// A coroutine that returns the error immediately, so a failed argument takes the same awaitable
// path as a body's answer.
CommandTask rejected(AppError error) { co_return std::unexpected(std::move(error)); }

}  // namespace command_detail

}  // namespace trelvo_lib
