#pragma once
// What every command body is given: its arguments, the managed values and the
// application handle. Taking an argument or value that is missing or ill-typed
// yields the shell's own error text, which the dispatcher returns before the body runs.
#include "base/app_error.hpp"
#include "json/json_record.hpp"

#include <wvshell/app.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <concepts>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

namespace trelvo_lib {

using Json = wvshell::Json;

// A command's answer: a value built as JSON, or JSON text written straight from
// the records. A list of thousands of videos costs several times more as a tree
// built and then dumped than written out directly.
class CommandValue {
public:
    // Anything a JSON value is made from (so `co_return Json{...}`, `nullptr` or a
    // string keep working).
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, CommandValue> && std::constructible_from<Json, T>)
    CommandValue(T&& value) : value_(std::in_place_index<0>, std::forward<T>(value)) {}

    // A record, or a list or map of records, in its compact JSON form.
    template <class T>
    static CommandValue record(const T& value) {
        return CommandValue(Text{to_compact_json(value)});
    }

    // Answers the call with this value.
    void send(const wvshell::Reply& reply) &&;

private:
    struct Text {
        std::string json;
    };
    explicit CommandValue(Text text) : value_(std::in_place_index<1>, std::move(text.json)) {}
    std::variant<Json, std::string> value_;
};

using CommandResult = Result<CommandValue>;
using CommandTask = boost::asio::awaitable<CommandResult>;

class CommandCall {
public:
    CommandCall(wvshell::AppHandle app, std::string command, Json args)
        : app_(std::move(app)), command_(std::move(command)), args_(std::move(args)) {}

    const wvshell::AppHandle& app() const { return app_; }
    const std::string& command() const { return command_; }

    // A JSON string under `key`; null, a missing key and every other type are refused.
    Result<std::string> text(std::string_view key) const;
    // A JSON string, or none for null and a missing key.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // JSON true or false only (the strings "true" and "false" are refused).
    Result<bool> boolean(std::string_view key) const;

    // The managed value of type T, taken under the key the command table names.
    template <class T>
    Result<std::shared_ptr<T>> state(std::string_view key) const {
        if (auto value = app_.state<T>()) return value;
        return fail(missing_state_text(key));
    }

    // Runs store and file work on the blocking pool, so that a slow or stuck file
    // holds none of the workers that every other command needs. The job may only
    // capture references (see Runtime::run_blocking).
    template <class F>
    auto blocking(F job) const {
        return app_.runtime().run_blocking(std::move(job));
    }

private:
    std::string missing_state_text(std::string_view key) const;
    Result<const Json*> lookup(std::string_view key) const;

    wvshell::AppHandle app_;
    std::string command_;
    Json args_;
};

using CommandBody = std::function<CommandTask(CommandCall&)>;

struct CommandEntry {
    std::string_view name;
    CommandBody body;
};

// Each file under src/commands/ that holds command bodies adds its entries here.
using CommandTable = std::vector<CommandEntry>;
void add_library_commands(CommandTable& table);

}  // namespace trelvo_lib

// Takes an argument or managed value inside a command body, or ends the body with its error.
#define TRELVO_TAKE(var, expr)                                            \
    auto var##_taken = (expr);                                            \
    if (!var##_taken) co_return std::unexpected(std::move(var##_taken).error()); \
    auto var = std::move(*var##_taken)
