#pragma once
// The application core of the web-view shell: managed state kept by type, the
// asynchronous runtime, the page's calls and the events sent back to the page.
// It knows nothing of the application built on it.
#include "wvshell/context.hpp"
#include "wvshell/paths.hpp"
#include "wvshell/runtime.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace wvshell {

using Json = nlohmann::ordered_json;

// Who made a call: the shell fills this in from what it knows of the calling page.
struct Caller {
    bool own_page = false;     // the application's own top-level page, not a remote origin
    std::string window_label;  // the window the call came from
};

// The one answer to a call. Copyable; safe from any thread; the first answer wins.
class Reply {
public:
    using Sink = std::function<void(bool ok, std::string body)>;  // ok: JSON text; else error text
    using BinarySink = std::function<void(std::string bytes)>;
    explicit Reply(Sink sink, BinarySink binary = {});
    void resolve(const Json& value) const;
    void resolve_json_text(std::string json_text) const;
    void resolve_bytes(std::string bytes) const;  // binary result (a file's content)
    void reject(std::string message) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string name;
    Json args = Json::object();
    Caller caller;
    Reply reply;
};

class AppHandle;

// Answers whether it handles the call; a handled call is answered through its Reply later.
using InvokeHandler = std::function<bool(const AppHandle&, Invocation&)>;
// One answer among many calls of one command: a result's JSON text, or an error text.
struct EachAnswer {
    bool ok = false;
    std::string text;
};
// The arguments of many calls of one command, one element per call, in order. An
// element that is an object of plain strings may be kept as those texts, with no tree:
// building and freeing a tree for each of thousands of calls would cost more than
// answering them.
class EachArgs {
public:
    std::size_t size() const { return elements_.size(); }
    bool empty() const { return elements_.empty(); }
    void reserve(std::size_t elements, std::size_t text_bytes);

    void push_tree(Json args);
    // Starts an element kept as texts; its members follow, each with add_text.
    void push_texts();
    void add_text(std::string_view key, std::string_view value);

    // Element i's tree; null when the element is kept as texts.
    const Json* tree(std::size_t i) const;
    // Element i's text under `key`, when the element is kept as texts and has that member.
    std::optional<std::string_view> text(std::size_t i, std::string_view key) const;
    // Element i as a tree, built when it is kept as texts; a tree is moved out.
    Json take(std::size_t i);

private:
    struct Member {
        std::size_t key_at, key_size, value_at, value_size;
    };
    struct Element {
        bool texts = false;
        std::size_t first = 0, count = 0;  // its members, when kept as texts
        Json tree;
    };
    std::string_view slice(std::size_t at, std::size_t size) const { return {texts_.data() + at, size}; }

    std::vector<Element> elements_;
    std::vector<Member> members_;
    std::string texts_;
};
// Many calls of one command, answered together: `answered` is called once, with one
// answer per element of `args`, in their order. No reply and no object per call, as
// a page asking about thousands of items would otherwise pay more for those than for
// the answers.
struct EachInvocation {
    std::string name;
    EachArgs args;
    Caller caller;
    std::function<void(std::vector<EachAnswer>)> answered;
};
// Answers whether it takes many calls of one command at once; a taken set is answered
// through `answered` later, and a set not taken is left as it was.
using EachHandler = std::function<bool(const AppHandle&, EachInvocation&)>;
using SetupHook = std::function<void(AppHandle&)>;
// Receives each emitted event for one window (or headless front end).
struct EventSink {
    std::string window_label;  // empty: every event, whether or not a page listens
    std::function<void(const std::string& event, const std::string& payload_json)> deliver;
};

// A plug-in answers the page's "plugin:<name>|<operation>" calls.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Answers one call (the grant check has passed); false when the operation is unknown.
    virtual bool handle(const AppHandle& app, const std::string& operation, Invocation& call) = 0;
};

class AppInner;
class App;
class WeakAppHandle;

// A cheap, copyable handle to the one application, usable from every thread.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
    AppHandle(const AppHandle&) = default;
    AppHandle(AppHandle&&) = default;
    AppHandle& operator=(const AppHandle&) = default;
    AppHandle& operator=(AppHandle&&) = default;
    // A handle taken from a temporary owner would outlive the application it names:
    // keep the App and take handles from it.
    AppHandle(App&&) = delete;

    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return manage_any(typeid(T), std::shared_ptr<void>(std::move(value)));
    }
    // Null when no value of that type is managed.
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_any(typeid(T)));
    }

    // Serialises the payload and hands the event to every window; never waits for
    // a page and is safe from any thread. False when the event could not be handed over.
    bool emit(std::string_view event, const Json& payload) const noexcept;

    // Routes a call from a page: shell and plug-in operations through the grant
    // check, everything else to the application's invoke handler.
    void invoke(Invocation call) const;
    // Offers many calls of one command to the application's handler for such sets;
    // false (the calls left as they were) when it does not take them.
    bool invoke_each(EachInvocation& calls) const;

    Runtime& runtime() const;
    const PathResolver& path() const;
    const Context& context() const;

    void add_event_sink(EventSink sink) const;
    void listen(const std::string& window_label, const std::string& event) const;
    void unlisten(const std::string& window_label, const std::string& event) const;
    // Ends every subscription of a window's page, when another document replaces it.
    void forget_listeners(const std::string& window_label) const;

    // A handle that does not keep the application alive, for values the
    // application itself owns (its managed values), which would otherwise form a cycle.
    WeakAppHandle weak() const;

    // Stops and joins the runtime, destroys the tasks still pending, drops the event
    // sinks and releases the managed values; later calls are rejected. Idempotent.
    // Never call it from a task of the runtime.
    void shutdown() const;

    explicit operator bool() const { return static_cast<bool>(inner_); }

private:
    friend class WeakAppHandle;
    bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_any(std::type_index type) const;
    std::shared_ptr<AppInner> inner_;
};

class WeakAppHandle {
public:
    WeakAppHandle() = default;
    // An empty handle once the application has gone.
    AppHandle lock() const { return AppHandle(inner_.lock()); }

private:
    friend class AppHandle;
    explicit WeakAppHandle(std::weak_ptr<AppInner> inner) : inner_(std::move(inner)) {}
    std::weak_ptr<AppInner> inner_;
};

// The owner of an application built without a window: when it goes away the
// application shuts down (see AppHandle::shutdown), so no task outlives it.
class App : public AppHandle {
public:
    explicit App(AppHandle handle) : AppHandle(std::move(handle)) {}
    App(App&&) = default;
    App& operator=(App&&) = delete;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App() { shutdown(); }
};

// Assembles an application: plug-ins in order, the set-up hook and the invoke handler.
class Builder {
public:
    Builder& plugin(std::unique_ptr<Plugin> p) {
        plugins_.push_back(std::move(p));
        return *this;
    }
    Builder& setup(SetupHook hook) {
        setup_ = std::move(hook);
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler) {
        handler_ = std::move(handler);
        return *this;
    }
    Builder& each_handler(EachHandler handler) {
        each_handler_ = std::move(handler);
        return *this;
    }

    // Creates the application without any window (for a headless front end).
    App build(Context context);

    // Opens the configured windows, runs the set-up hook once on the main thread
    // and runs the window event loop until the application quits. Returns the
    // process's exit code; a fatal error writes its message and returns 101.
    int run(Context context);

    std::vector<std::unique_ptr<Plugin>>& plugins() { return plugins_; }

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    InvokeHandler handler_;
    EachHandler each_handler_;
};

// Ends the process after a fatal error during start-up: writes the message to
// standard error and exits with code 101. Never returns.
[[noreturn]] void fatal(std::string_view message);

}  // namespace wvshell
