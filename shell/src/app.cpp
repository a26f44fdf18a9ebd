#include "wvshell/app.hpp"

#include "app_inner.hpp"
#include "wvshell/plugins.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace wvshell {

// ---- Reply ----

struct Reply::State {
    std::atomic<bool> answered{false};
    Sink sink;
    BinarySink binary;
};

Reply::Reply(Sink sink, BinarySink binary) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
    state_->binary = std::move(binary);
}

void Reply::resolve(const Json& value) const {
    resolve_json_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Reply::resolve_json_text(std::string json_text) const {
    if (!state_ || state_->answered.exchange(true)) return;
    if (state_->sink) state_->sink(true, std::move(json_text));
}

void Reply::resolve_bytes(std::string bytes) const {
    if (!state_ || state_->answered.exchange(true)) return;
    if (state_->binary) {
        state_->binary(std::move(bytes));
        return;
    }
    // A front end without a binary channel receives the bytes as a JSON array of numbers.
    Json array = Json::array();
    for (unsigned char c : bytes) array.push_back(c);
    if (state_->sink) state_->sink(true, array.dump());
}

void Reply::reject(std::string message) const {
    if (!state_ || state_->answered.exchange(true)) return;
    if (state_->sink) state_->sink(false, std::move(message));
}

// ---- AppInner ----

AppInner::AppInner(Context ctx, std::vector<std::unique_ptr<Plugin>> plugins, InvokeHandler handler)
    : context(std::move(ctx)),
      paths(context.identifier),
      runtime(std::max(4u, std::thread::hardware_concurrency()), 16, std::max(4u, std::thread::hardware_concurrency())),
      plugins(make_core_plugins()),
      handler(std::move(handler)) {
    for (auto& p : plugins) this->plugins.push_back(std::move(p));
}

void Runtime::log_task_failure(std::exception_ptr failure) noexcept {
    std::string line = "a background task ended with an exception: ";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        line += e.what();
    } catch (...) {
        line += "(not a std::exception)";
    }
    line += '\n';
    // One write, so the line is not interleaved with other threads' output.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// ---- AppHandle ----

WeakAppHandle AppHandle::weak() const { return WeakAppHandle(inner_); }

void AppHandle::shutdown() const {
    if (!inner_ || inner_->ended.exchange(true)) return;
    inner_->runtime.stop();
    inner_->runtime.drop_pending();
    // Taken out under the locks, destroyed outside them: a value's destructor may emit.
    std::unordered_map<std::type_index, std::shared_ptr<void>> state;
    std::vector<std::shared_ptr<EventSink>> sinks;
    {
        std::lock_guard lock(inner_->state_mutex);
        state.swap(inner_->state);
    }
    {
        std::lock_guard lock(inner_->events_mutex);
        sinks.swap(inner_->sinks);
    }
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(inner_->state_mutex);
    return inner_->state.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
    std::lock_guard lock(inner_->state_mutex);
    auto it = inner_->state.find(type);
    return it == inner_->state.end() ? nullptr : it->second;
}

Runtime& AppHandle::runtime() const { return inner_->runtime; }
const PathResolver& AppHandle::path() const { return inner_->paths; }
const Context& AppHandle::context() const { return inner_->context; }

void AppHandle::add_event_sink(EventSink sink) const {
    std::lock_guard lock(inner_->events_mutex);
    inner_->sinks.push_back(std::make_shared<EventSink>(std::move(sink)));
}

void AppHandle::listen(const std::string& window_label, const std::string& event) const {
    std::lock_guard lock(inner_->events_mutex);
    ++inner_->listeners[{window_label, event}];
}

void AppHandle::unlisten(const std::string& window_label, const std::string& event) const {
    std::lock_guard lock(inner_->events_mutex);
    auto it = inner_->listeners.find({window_label, event});
    if (it != inner_->listeners.end() && --it->second == 0) inner_->listeners.erase(it);
}

void AppHandle::forget_listeners(const std::string& window_label) const {
    std::lock_guard lock(inner_->events_mutex);
    std::erase_if(inner_->listeners, [&](const auto& entry) { return entry.first.first == window_label; });
}

bool AppHandle::emit(std::string_view event, const Json& payload) const noexcept {
    try {
        const std::string name(event);
        const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
        // Copy the sinks out so that no lock is held while a sink runs.
        std::vector<std::shared_ptr<EventSink>> targets;
        {
            std::lock_guard lock(inner_->events_mutex);
            for (auto& sink : inner_->sinks)
                if (sink->window_label.empty() || inner_->listeners.contains({sink->window_label, name}))
                    targets.push_back(sink);
        }
        bool delivered = true;
        for (auto& sink : targets) {
            try {
                sink->deliver(name, text);
            } catch (...) {
                delivered = false;  // one front end's failure must not keep the event from the others
            }
        }
        return delivered;
    } catch (...) {
        return false;
    }
}

void AppHandle::invoke(Invocation call) const {
    if (inner_->ended) {
        call.reply.reject("the application has ended");
        return;
    }
    try {
        constexpr std::string_view prefix = "plugin:";
        if (call.name.starts_with(prefix)) {
            const std::string operation = call.name.substr(prefix.size());
            const auto bar = operation.find('|');
            if (bar == std::string::npos) {
                call.reply.reject(call.name + " not allowed: malformed operation name");
                return;
            }
            if (!inner_->context.grants.allows(operation, call.caller.own_page, call.caller.window_label)) {
                call.reply.reject(call.name + " not allowed. Command not found or not granted to window \"" +
                                  call.caller.window_label + "\"" +
                                  (call.caller.own_page ? "" : " for a page of a remote origin"));
                return;
            }
            const std::string plugin = operation.substr(0, bar), op = operation.substr(bar + 1);
            for (auto& p : inner_->plugins)
                if (p->name() == plugin && p->handle(*this, op, call)) return;
            call.reply.reject(call.name + " is not implemented by this shell");
            return;
        }
        if (!inner_->handler || !inner_->handler(*this, call))
            call.reply.reject("Command " + call.name + " not found");
    } catch (const std::exception& e) {
        call.reply.reject(e.what());
    }
}

void EachArgs::reserve(std::size_t elements, std::size_t text_bytes) {
    elements_.reserve(elements);
    members_.reserve(elements);
    texts_.reserve(text_bytes);
}

void EachArgs::push_tree(Json args) { elements_.push_back({false, 0, 0, std::move(args)}); }

void EachArgs::push_texts() { elements_.push_back({true, members_.size(), 0, nullptr}); }

void EachArgs::add_text(std::string_view key, std::string_view value) {
    members_.push_back({texts_.size(), key.size(), texts_.size() + key.size(), value.size()});
    texts_.append(key).append(value);
    ++elements_.back().count;
}

const Json* EachArgs::tree(std::size_t i) const { return elements_[i].texts ? nullptr : &elements_[i].tree; }

std::optional<std::string_view> EachArgs::text(std::size_t i, std::string_view key) const {
    const Element& e = elements_[i];
    if (!e.texts) return std::nullopt;
    for (std::size_t m = e.first; m < e.first + e.count; ++m)
        if (slice(members_[m].key_at, members_[m].key_size) == key)
            return slice(members_[m].value_at, members_[m].value_size);
    return std::nullopt;
}

Json EachArgs::take(std::size_t i) {
    Element& e = elements_[i];
    if (!e.texts) return std::move(e.tree);
    Json out = Json::object();
    for (std::size_t m = e.first; m < e.first + e.count; ++m)
        out[std::string(slice(members_[m].key_at, members_[m].key_size))] =
            std::string(slice(members_[m].value_at, members_[m].value_size));
    return out;
}

bool AppHandle::invoke_each(EachInvocation& calls) const {
    if (inner_->ended || !inner_->each_handler || calls.args.empty() || calls.name.starts_with("plugin:"))
        return false;
    try {
        return inner_->each_handler(*this, calls);
    } catch (const std::exception& e) {
        if (calls.answered) calls.answered(std::vector<EachAnswer>(calls.args.size(), EachAnswer{false, e.what()}));
        return true;
    }
}

App Builder::build(Context context) {
    auto inner = std::make_shared<AppInner>(std::move(context), std::move(plugins_), std::move(handler_));
    inner->each_handler = std::move(each_handler_);
    App app{AppHandle(inner)};
    if (setup_) setup_(app);
    return app;
}

void fatal(std::string_view message) {
    std::fflush(stdout);
    std::cerr << message << std::endl;
    std::_Exit(101);
}

}  // namespace wvshell
