/*
 * Plug-ins that answer page calls by operation name: each `handle` resolves or rejects
 * `call.reply` and returns true when it owns the operation, or false so that the caller can treat
 * it as unknown. Arguments are read with `arg_text`, which throws on a missing or non-string
 * value. The opener and shell plug-ins hand links to the desktop through `open_with_system`, after
 * a scheme check. File-system operations are checked against the `fs` scope on the calling thread
 * and then run on the blocking pool through `run_async`.
 */
#include "wvshell/plugins.hpp"

#include <boost/asio/post.hpp>
#include <gio/gio.h>
#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>

namespace wvshell {

namespace fs = std::filesystem;

namespace {

// Throws std::invalid_argument, naming both the key and the command, when the key is absent or is
// not a JSON string. Every caller here lets it propagate out of `handle`.
std::string arg_text(const Invocation& call, const char* key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string())
        throw std::invalid_argument(std::string("invalid args `") + key + "` for command `" + call.name +
                                    "`: expected a string");
    return it->get<std::string>();
}

bool has_scheme(const std::string& url, std::initializer_list<const char*> schemes) {
    for (const char* s : schemes)
        if (g_ascii_strncasecmp(url.c_str(), s, std::strlen(s)) == 0) return true;
    return false;
}

// Runs a blocking plug-in operation on the blocking pool, off the calling thread
// (the main thread for a window), turning an exception into the call's rejection.
template <class F>
void run_async(const AppHandle& app, Invocation& call, F f) {
    // The lambda holds its own copies of `call` and `reply`, so it outlives the caller's
    // Invocation. Only exceptions derived from std::exception become a rejection.
    boost::asio::post(app.runtime().blocking_pool(), [f = std::move(f), reply = call.reply, call = call]() mutable {
        try {
            f(call, reply);
        } catch (const std::exception& e) {
            reply.reject(e.what());
        }
    });
}

class EventPlugin final : public Plugin {
public:
    std::string name() const override { return "event"; }
    bool handle(const AppHandle& app, const std::string& op, Invocation& call) override {
        if (op == "listen") {
            // Listeners are keyed by the calling window's label, so the same event name can be
            // listened to separately per window.
            app.listen(call.caller.window_label, arg_text(call, "event"));
            call.reply.resolve(nullptr);
        } else if (op == "unlisten") {
            app.unlisten(call.caller.window_label, arg_text(call, "event"));
            call.reply.resolve(nullptr);
        } else if (op == "emit" || op == "emit_to") {
            // "emit_to" takes the same path as "emit" and reads no target. A missing payload is
            // sent as JSON null.
            app.emit(arg_text(call, "event"), call.args.value("payload", Json()));
            call.reply.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    }
};

class AppInfoPlugin final : public Plugin {
public:
    std::string name() const override { return "app"; }
    bool handle(const AppHandle& app, const std::string& op, Invocation& call) override {
        const auto& ctx = app.context();
        // Each operation resolves one field of the application context; "bundle_type" always
        // resolves null.
        if (op == "name") call.reply.resolve(ctx.product_name);
        else if (op == "version") call.reply.resolve(ctx.version_text);
        else if (op == "identifier") call.reply.resolve(ctx.identifier);
        else if (op == "shell_version") call.reply.resolve("1.0.0");
        else if (op == "bundle_type") call.reply.resolve(nullptr);
        else return false;
        return true;
    }
};

class OpenerPlugin final : public Plugin {
public:
    std::string name() const override { return "opener"; }
    bool handle(const AppHandle& app, const std::string& op, Invocation& call) override {
        if (op != "open_url") return false;
        const std::string url = arg_text(call, "url");
        // Local paths never open through the opener, whatever the scope says.
        if (has_scheme(url, {"file:"}) || !app.context().grants.url_in_scope("opener", url)) {
            call.reply.reject("Not allowed to open url " + url);
            return true;
        }
        // A launch failure only becomes a generic rejection; the desktop's error text is not
        // passed on.
        if (open_with_system(url)) call.reply.resolve(nullptr);
        else call.reply.reject("Failed to open url " + url);
        return true;
    }
};

class ShellPlugin final : public Plugin {
public:
    std::string name() const override { return "shell"; }
    bool handle(const AppHandle&, const std::string& op, Invocation& call) override {
        if (op != "open") return false;
        const std::string target = arg_text(call, "path");
        // This is the whole check: no scope is consulted, and any other scheme, a bare path
        // included, is rejected.
        if (!has_scheme(target, {"mailto:", "tel:", "http://", "https://"})) {
            call.reply.reject("Scoped shell IO error: unable to open " + target);
            return true;
        }
        if (open_with_system(target)) call.reply.resolve(nullptr);
        else call.reply.reject("Failed to open " + target);
        return true;
    }
};

class FsPlugin final : public Plugin {
public:
    std::string name() const override { return "fs"; }
    bool handle(const AppHandle& app, const std::string& op, Invocation& call) override {
        using Op = void (*)(const fs::path&, const Reply&);
        // The lambdas capture nothing, so each converts to the plain function pointer `Op`; the
        // table is built once and shared by every call.
        static const std::pair<std::string_view, Op> ops[] = {
            {"read_file", [](const fs::path& p, const Reply& r) { r.resolve_bytes(read_whole(p)); }},
            {"read_text_file", [](const fs::path& p, const Reply& r) { r.resolve(read_whole(p)); }},
            {"stat", [](const fs::path& p, const Reply& r) { r.resolve(file_info(p)); }},
            {"exists", [](const fs::path& p, const Reply& r) {
                 std::error_code ec;
                 // The error_code overload makes an unreadable parent give false instead of
                 // throwing.
                 r.resolve(fs::exists(p, ec));
             }},
            {"mkdir", [](const fs::path& p, const Reply& r) {
                 std::error_code ec;
                 // Creates missing parents as well, and an existing directory is no error.
                 fs::create_directories(p, ec);
                 if (ec) r.reject("failed to create directory " + p.string() + ": " + ec.message());
                 else r.resolve(nullptr);
             }},
            {"read_dir", [](const fs::path& p, const Reply& r) {
                 Json entries = Json::array();
                 // This overload throws filesystem_error on an unreadable directory, which
                 // `run_async` turns into a rejection.
                 for (const auto& e : fs::directory_iterator(p))
                     entries.push_back({{"name", e.path().filename().string()},
                                        {"isDirectory", e.is_directory()},
                                        {"isFile", e.is_regular_file()},
                                        {"isSymlink", e.is_symlink()}});
                 r.resolve(entries);
             }},
        };
        for (const auto& [name, fn] : ops) {
            if (op != name) continue;
            // Normalising before the scope check collapses ".." segments, so "/a/b/../c" is
            // checked and used as "/a/c".
            const fs::path path = fs::path(arg_text(call, "path")).lexically_normal();
            if (!app.context().grants.path_in_scope("fs", path.string())) {
                call.reply.reject("forbidden path: " + path.string());
                return true;
            }
            // Argument parsing and the scope check have already run on the calling thread; only
            // the file operation itself runs on the pool.
            run_async(app, call, [fn, path](Invocation&, const Reply& reply) { fn(path, reply); });
            return true;
        }
        return false;
    }

private:
    // What the file system says of a path, links followed, without opening it: a page
    // can learn a file's size before it asks for its bytes.
    static Json file_info(const fs::path& p) {
        struct stat st;
        // Follows symbolic links, so a link reports its target's size and type.
        if (::stat(p.c_str(), &st) != 0)
            throw std::runtime_error("failed to get information about path: " + p.string() + " with error: " +
                                     std::error_code(errno, std::generic_category()).message());
        return {{"size", static_cast<std::uint64_t>(st.st_size)},
                {"isFile", S_ISREG(st.st_mode)},
                {"isDirectory", S_ISDIR(st.st_mode)}};
    }

    // Only regular files: /dev/zero or a FIFO would never end, or never answer.
    static std::string read_whole(const fs::path& p) {
        auto failure = [&p](int err) {
            return std::runtime_error("failed to open file at path: " + p.string() + " with error: " +
                                      std::error_code(err, std::generic_category()).message());
        };
        // O_NONBLOCK keeps opening a FIFO with no writer from hanging before `fstat` can reject
        // it.
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) throw failure(errno);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st;
        // `fstat` on the open descriptor inspects the very file that will be read, not a fresh
        // lookup of the path.
        if (::fstat(fd, &st) != 0) throw failure(errno);
        if (!S_ISREG(st.st_mode)) throw std::runtime_error("failed to read " + p.string() + ": not a regular file");
        std::string data;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // A read of zero bytes means end of file; EINTR retries, and any other error throws.
            // `closer` closes the descriptor on every exit, throws included.
            if (n == 0) return data;
            if (n > 0) data.append(chunk, static_cast<std::size_t>(n));
            else if (errno != EINTR) throw failure(errno);
        }
    }
};

// Registered so the page sees the usual plug-in set; no operation of it is granted.
class HttpPlugin final : public Plugin {
public:
    std::string name() const override { return "http"; }
    // Returns false for every operation, so none is ever handled.
    bool handle(const AppHandle&, const std::string&, Invocation&) override { return false; }
};

}  // namespace

bool open_with_system(const std::string& url) {
    GError* error = nullptr;
    // The GError is freed and its message discarded; the caller gets only the success flag.
    const bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }
std::unique_ptr<Plugin> make_shell_plugin() { return std::make_unique<ShellPlugin>(); }
std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<FsPlugin>(); }
std::unique_ptr<Plugin> make_http_plugin() { return std::make_unique<HttpPlugin>(); }

// The core set holds only the event and app plug-ins; the others are built by their own factories.
std::vector<std::unique_ptr<Plugin>> make_core_plugins() {
    std::vector<std::unique_ptr<Plugin>> v;
    v.push_back(std::make_unique<EventPlugin>());
    v.push_back(std::make_unique<AppInfoPlugin>());
    return v;
}

}  // namespace wvshell
