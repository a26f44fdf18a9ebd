#pragma once
// What every command body is given: its arguments, the managed values and the
// application handle, taken from the body's own parameters. Taking an argument or
// value that is missing or ill-typed yields the shell's own error text, which the
// dispatcher returns before the body runs.
#include "base/app_error.hpp"
#include "json/json_record.hpp"

#include <wvshell/app.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <concepts>
#include <type_traits>
#include <tuple>
#include <typeinfo>
#include <utility>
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
        return compact_json(to_compact_json(value));
    }
    // Text already in that form.
    static CommandValue compact_json(std::string text) { return CommandValue(Text{std::move(text)}); }

    // Answers the call with this value.
    void send(const wvshell::Reply& reply) &&;
    // The value's JSON text, as send gives it.
    std::string json_text() &&;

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
    Result<std::string> text(std::string_view key) const { return text_in(args_, key); }
    // The same, from the arguments of another call of this command.
    Result<std::string> text_in(const Json& args, std::string_view key) const;
    // The same, from call i of many calls of this command.
    Result<std::string> text_in(const wvshell::EachArgs& args, std::size_t i, std::string_view key) const;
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
    std::string missing_key_text(std::string_view key) const;
    Result<const Json*> lookup(std::string_view key) const { return lookup_in(args_, key); }
    static Result<const Json*> lookup_in(const Json& args, std::string_view key);

    wvshell::AppHandle app_;
    std::string command_;
    Json args_;
};

// A command body is a plain function whose parameters say what it takes: text
// (`std::string`), optional text (`std::optional<std::string>`), a boolean (`bool`)
// and managed values (`std::shared_ptr<T>`), in that order, after an optional first
// `CommandCall&` for the bodies that need the application handle or the blocking pool.
// Its table entry names the key of each of those parameters, in the same order.
namespace command_detail {

template <class T>
struct Taken;
template <>
struct Taken<std::string> {
    static Result<std::string> from(const CommandCall& call, std::string_view key) { return call.text(key); }
};
template <>
struct Taken<std::optional<std::string>> {
    static Result<std::optional<std::string>> from(const CommandCall& call, std::string_view key) {
        return call.optional_text(key);
    }
};
template <>
struct Taken<bool> {
    static Result<bool> from(const CommandCall& call, std::string_view key) { return call.boolean(key); }
};
template <class T>
struct Taken<std::shared_ptr<T>> {
    static Result<std::shared_ptr<T>> from(const CommandCall& call, std::string_view key) { return call.state<T>(key); }
};

template <class F>
struct Signature;
template <class... P>
struct Signature<CommandTask (*)(P...)> {
    static constexpr bool with_call = false;
    using Taken = std::tuple<P...>;
};
template <class... P>
struct Signature<CommandTask (*)(CommandCall&, P...)> {
    static constexpr bool with_call = true;
    using Taken = std::tuple<P...>;
};

template <class T>
bool take_into(const CommandCall& call, std::string_view key, std::optional<T>& into, std::optional<AppError>& error) {
    auto value = Taken<T>::from(call, key);
    if (!value) {
        error = std::move(value).error();
        return false;
    }
    into.emplace(std::move(*value));
    return true;
}

CommandTask rejected(AppError error);

// Takes the body's parameters in order; the first that cannot be taken answers the
// call, and the body does not run.
template <auto Body, class... P, std::size_t... I>
CommandTask take_and_run(CommandCall& call, std::span<const std::string_view> keys, std::tuple<P...>*,
                         std::index_sequence<I...>) {
    static_assert((!std::is_reference_v<P> && ...), "a body takes its arguments by value: it runs after the taking");
    std::tuple<std::optional<P>...> values;
    std::optional<AppError> error;
    (void)(take_into(call, keys[I], std::get<I>(values), error) && ...);
    if (error) return rejected(std::move(*error));
    if constexpr (Signature<decltype(Body)>::with_call) return Body(call, std::move(*std::get<I>(values))...);
    else return Body(std::move(*std::get<I>(values))...);
}

template <auto Body>
CommandTask run_typed(CommandCall& call, std::span<const std::string_view> keys) {
    using Params = typename Signature<decltype(Body)>::Taken;
    return take_and_run<Body>(call, keys, static_cast<Params*>(nullptr),
                              std::make_index_sequence<std::tuple_size_v<Params>>());
}

}  // namespace command_detail

inline constexpr std::size_t kMaxCommandKeys = 12;

// Many calls of one command answered together from one look at what they read, for
// the commands the page asks about thousands of items at once. It runs on the blocking
// pool and fills in the answers of the calls from `from` on, in their order, one for
// each of `answers`. `shared` is a call without arguments that takes the managed values
// and words the errors; `keys` are the entry's.
using EachBody = void (*)(const CommandCall& shared, std::span<const std::string_view> keys,
                          const wvshell::EachArgs& args, std::size_t from, std::span<wvshell::EachAnswer> answers);

struct CommandEntry {
    std::string_view name;
    CommandTask (*run)(CommandCall&, std::span<const std::string_view>);
    std::array<std::string_view, kMaxCommandKeys> key_slots;
    std::size_t key_count;
    EachBody each = nullptr;  // none: many calls run one by one

    std::span<const std::string_view> keys() const { return {key_slots.data(), key_count}; }
    CommandTask operator()(CommandCall& call) const { return run(call, keys()); }

    // The same entry, answering many calls at once through `body`.
    consteval CommandEntry answering_each(EachBody body) const {
        CommandEntry out = *this;
        out.each = body;
        return out;
    }
};

// One table entry: the body and the key of each parameter it takes, e.g.
// `command<&add_channel>("add_channel", "url", "store", "ytdlp")`.
template <auto Body, std::convertible_to<std::string_view>... Keys>
consteval CommandEntry command(std::string_view name, const Keys&... keys) {
    static_assert(std::tuple_size_v<typename command_detail::Signature<decltype(Body)>::Taken> == sizeof...(Keys),
                  "one key for each argument and managed value the body takes");
    static_assert(sizeof...(Keys) <= kMaxCommandKeys);
    return CommandEntry{name, &command_detail::run_typed<Body>, {std::string_view(keys)...}, sizeof...(Keys)};
}

// The dispatcher's commands, in their one table.
std::span<const CommandEntry> command_table();

}  // namespace trelvo_lib
