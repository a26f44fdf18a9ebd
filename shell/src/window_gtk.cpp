// The windowed front end on GTK3 + WebKitGTK 4.1: windows from the configuration,
// the application's own origin served from the asset table, the script bridge,
// link opening, native dialogs, and events delivered on the main thread.
#include "app_inner.hpp"
#include "bridge_scripts.hpp"
#include "wvshell/app.hpp"
#include "wvshell/message.hpp"
#include "wvshell/plugins.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <iostream>

namespace wvshell {

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost/";

// Runs `f` on the main thread, from any thread.
template <class F>
void on_main(F f) {
    auto* boxed = new F(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

struct GObjectRef {
    gpointer obj = nullptr;
    explicit GObjectRef(gpointer o) : obj(o ? g_object_ref(o) : nullptr) {}
    GObjectRef(const GObjectRef& o) : GObjectRef(o.obj) {}
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (obj) g_object_unref(obj);
    }
};

struct ReplyRef {
    WebKitScriptMessageReply* reply;
    explicit ReplyRef(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    ReplyRef(const ReplyRef& o) : reply(webkit_script_message_reply_ref(o.reply)) {}
    ReplyRef& operator=(const ReplyRef&) = delete;
    ~ReplyRef() { webkit_script_message_reply_unref(reply); }
};

struct WindowState {
    AppHandle app;
    WindowConfig config;
    std::string home{};  // the origin the window's page comes from, with its final "/"
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The document on screen: the view's own URI runs ahead to a load that may never commit.
    std::string committed{};
    // The last link the user followed that the window may not show itself.
    std::string followed_link{};
};

bool within(const std::string& uri, const std::string& home) { return uri.starts_with(home); }

bool is_own_page(const WindowState& state) {
    return within(state.committed, kOrigin) || within(state.committed, state.home);
}

// The origin of `url` followed by "/" ("http://localhost:1420/" for the development server).
std::string origin_of(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto path = url.find('/', scheme + 3);
    return path == std::string::npos ? url + "/" : url.substr(0, path + 1);
}

// Binary results waiting for the page to fetch them once, by a random name.
std::mutex blobs_mutex;
std::map<std::string, std::shared_ptr<std::string>> blobs;
constexpr std::string_view kBlobPrefix = "/__wvshell/blob/";

std::string park_blob(std::string bytes) {
    gchar* name = g_uuid_string_random();
    std::string key(name);
    g_free(name);
    std::lock_guard lock(blobs_mutex);
    blobs[key] = std::make_shared<std::string>(std::move(bytes));
    return key;
}

void finish_with(WebKitURISchemeRequest* request, std::shared_ptr<std::string> bytes, const std::string& mime) {
    auto* holder = new std::shared_ptr<std::string>(std::move(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        (*holder)->data(), static_cast<gssize>((*holder)->size()), nullptr);
    g_object_set_data_full(G_OBJECT(stream), "content", holder,
                           [](gpointer p) { delete static_cast<std::shared_ptr<std::string>*>(p); });
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>((*holder)->size()), mime.c_str());
    g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* app = static_cast<AppHandle*>(user_data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with(kBlobPrefix)) {
        std::shared_ptr<std::string> blob;
        {
            std::lock_guard lock(blobs_mutex);
            if (auto it = blobs.find(path.substr(kBlobPrefix.size())); it != blobs.end()) {
                blob = std::move(it->second);
                blobs.erase(it);
            }
        }
        if (blob) {
            finish_with(request, std::move(blob), "application/octet-stream");
            return;
        }
    }
    if (path.empty() || path == "/") path = "/index.html";
    auto content = app->context().assets.get(path);
    if (!content) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_with(request, std::make_shared<std::string>(std::move(*content)), std::string(AssetTable::mime_type(path)));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    auto* state = static_cast<WindowState*>(user_data);
    JSCContext* js = jsc_value_get_context(value);
    ReplyRef reply_ref(reply);
    GObjectRef js_ref(js);
    auto answer = [reply_ref, js_ref](bool ok, std::string body) {
        on_main([reply_ref, js_ref, ok, body = std::move(body)] {
            // "1" JSON text, "0" error text, "2" name of a parked binary result.
            std::string text = ok && body.starts_with('\x02') ? "2" + body.substr(1) : (ok ? "1" : "0") + body;
            GBytes* bytes = g_bytes_new(text.data(), text.size());
            JSCValue* v = jsc_value_new_string_from_bytes(static_cast<JSCContext*>(js_ref.obj), bytes);
            g_bytes_unref(bytes);
            webkit_script_message_reply_return_value(reply_ref.reply, v);
            g_object_unref(v);
        });
    };
    // Bytes do not travel well through the message reply; the page fetches them instead.
    auto answer_bytes = [answer](std::string bytes) { answer(true, "\x02" + park_blob(std::move(bytes))); };
    Invocation call{"", Json::object(), Caller{is_own_page(*state), state->config.label},
                    Reply(answer, answer_bytes)};
    if (!call.caller.own_page) {
        call.reply.reject("calls are accepted only from the application's own page");
        return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    auto message = parse_page_message(raw ? raw : "");
    g_free(raw);
    if (!message) {
        call.reply.reject(std::move(message.error().message));
        return TRUE;
    }
    invoke_message(state->app, std::move(*message), call.caller, call.reply);
    return TRUE;
}

bool openable_link(const char* uri) {
    for (const char* scheme : {"http:", "https:", "mailto:", "tel:"})
        if (uri && g_ascii_strncasecmp(uri, scheme, std::strlen(scheme)) == 0) return true;
    return false;
}

// The window shows the application's page and nothing else: a remote page in its place
// (a dropped link, a frame's link aimed at the top) would leave the user no way back.
// Frames navigate as they like; only the response shows whether a load is the window's
// own. A link the user followed goes to the system's browser, as new-window links do.
gboolean refuse_foreign_page(WindowState* state, WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const std::string target = raw ? raw : "";
    if (within(target, kOrigin) || within(target, state->home)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (!state->followed_link.empty() && target == state->followed_link) open_with_system(target);
    state->followed_link.clear();
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
    auto* state = static_cast<WindowState*>(user_data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return refuse_foreign_page(state, decision);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // File drops are the shell's: a dropped file must not replace the application's page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target &&
        g_ascii_strncasecmp(target, "file:", 5) == 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // Whether this navigation is the window's own is known only at its response.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target && clicked &&
        webkit_navigation_action_is_user_gesture(action) && openable_link(target))
        state->followed_link = target;
    if (!clicked) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);  // the application has one window only
            return TRUE;
        }
        return FALSE;
    }
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
    const bool alt_or_meta = modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK);
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                            (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    if (primary && !alt_or_meta && new_window && openable_link(target)) {
        webkit_policy_decision_ignore(decision);
        open_with_system(target);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// The page's alert and confirm boxes come as the application's own dialogs, titled as
// its window is (WebKit's own would name the page's address), over the window, modal
// to it, and answered without a loop of their own: WebKit waits for the dialog's close.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer user_data) {
    const auto* state = static_cast<WindowState*>(user_data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(state->window), flags,
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), state->config.title.c_str());
    g_signal_connect_data(
        box, "response",
        G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
            auto* asked = static_cast<WebKitScriptDialog*>(data);
            if (webkit_script_dialog_get_dialog_type(asked) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                webkit_script_dialog_confirm_set_confirmed(asked, response == GTK_RESPONSE_OK);
            webkit_script_dialog_close(asked);
            gtk_widget_destroy(GTK_WIDGET(shown));
        }),
        webkit_script_dialog_ref(dialog),
        [](gpointer data, GClosure*) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(data)); },
        GConnectFlags{});
    gtk_widget_show(box);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* state = static_cast<WindowState*>(user_data);
    const char* uri = webkit_web_view_get_uri(view);
    state->committed = uri ? uri : "";
    // The document that subscribed is gone, and with it every listener it had.
    state->app.forget_listeners(state->config.label);
}

// A failed load of another page would put WebKit's error page in the application's place.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer user_data) {
    const auto* state = static_cast<WindowState*>(user_data);
    const std::string failed = uri ? uri : "";
    return !(within(failed, kOrigin) || within(failed, state->home));
}

WebKitWebContext* make_web_context(AppHandle* app) {
    // WebKit's own storage (the page's local storage among it) and its cache go beside
    // the application's data, under its identifier, rather than under the program's name.
    const auto data = app->path().app_data_dir();
    const auto cache = app->path().app_cache_dir();
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data ? (*data / "webkit").c_str() : nullptr,
        "base-cache-directory", cache ? cache->c_str() : nullptr, nullptr));
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(ctx, kScheme, serve_asset, app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return ctx;
}

// Until the page's first frame the window and the web view show their own grounds,
// the theme's grey and WebKit's white: both take the page's colour before it loads.
void set_background(GtkWidget* window, WebKitWebView* view, const std::string& color) {
    GdkRGBA rgba;
    if (color.empty() || !gdk_rgba_parse(&rgba, color.c_str())) return;
    webkit_web_view_set_background_color(view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* text = gdk_rgba_to_string(&rgba);
    const std::string rule = std::string("window { background-color: ") + text + "; }";
    g_free(text);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// Without a GPU device, GL is Mesa's software renderer, and WebKit's compositing
// through it costs more than drawing on the CPU: a dialog over the page took 0.2 to
// 1.5 s to show where the CPU draws it in a tenth of that. Where a device is there
// (or the user's environment decides), WebKit keeps its own choice.
bool software_gl_only() {
    if (g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE") || g_getenv("WEBKIT_FORCE_COMPOSITING_MODE")) return false;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with("renderD")) return false;
    return true;
}

WindowState* open_window(AppHandle app, WebKitWebContext* web_context, const WindowConfig& config) {
    auto* state = new WindowState{app, config};
    const std::string url = app.context().dev_url.empty() ? std::string(kOrigin) + config.page : app.context().dev_url;
    state->home = origin_of(url);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
    g_signal_connect(content, "script-message-with-reply-received::wvshell", G_CALLBACK(on_script_message), state);

    const std::string isolated(kIsolatedBridgeScript), page = page_bridge_script(kWindowTransport);
    WebKitUserScript* s1 = webkit_user_script_new_for_world(isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                            nullptr, nullptr);
    WebKitUserScript* s2 = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s1);
    webkit_user_content_manager_add_script(content, s2);
    webkit_user_script_unref(s1);
    webkit_user_script_unref(s2);

    // Media with sound starts without a click: the player plays as soon as it can.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", content, "website-policies", policies,
                                               nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(state->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_media(settings, TRUE);
    if (software_gl_only())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(state->view, "decide-policy", G_CALLBACK(on_decide_policy), state);
    g_signal_connect(state->view, "load-changed", G_CALLBACK(on_load_changed), state);
    g_signal_connect(state->view, "load-failed", G_CALLBACK(on_load_failed), state);
    g_signal_connect(state->view, "script-dialog", G_CALLBACK(on_script_dialog), state);

    state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(state->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(state->window), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(state->window), config.resizable);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(state->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    const auto& icon = app.context().default_icon;
    if (icon.rgba.size() == static_cast<size_t>(icon.width * icon.height * 4) && icon.width > 0) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(state->window), pixbuf);
        g_object_unref(pixbuf);
    }
    set_background(state->window, state->view, config.background_color);
    gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
    g_signal_connect(state->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

    // Events reach the page in its bridge world; WebKit is touched on the main thread only.
    GObjectRef view_ref(state->view);
    app.add_event_sink(EventSink{config.label, [view_ref](const std::string& event, const std::string& payload) {
        const std::string detail = "[" + Json(event).dump() + "," + payload + "]";
        const std::string script = "window.__wvshell_deliver && window.__wvshell_deliver(" + Json(detail).dump() + ")";
        on_main([view_ref, script] {
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_ref.obj), script.c_str(),
                                                static_cast<gssize>(script.size()), kBridgeWorld, nullptr, nullptr,
                                                nullptr, nullptr);
        });
    }});

    webkit_web_view_load_uri(state->view, url.c_str());
    if (config.visible) gtk_widget_show_all(state->window);
    if (config.focused) gtk_window_present(GTK_WINDOW(state->window));
    return state;
}

// ---- Native dialogs ----

GtkWindow* active_window() {
    GList* list = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = list; l; l = l->next)
        if (gtk_window_is_active(GTK_WINDOW(l->data)) || !found) found = GTK_WINDOW(l->data);
    g_list_free(list);
    return found;
}

class DialogPlugin final : public Plugin {
public:
    std::string name() const override { return "dialog"; }
    bool handle(const AppHandle&, const std::string& op, Invocation& call) override {
        if (op != "open" && op != "confirm" && op != "ask" && op != "message") return false;
        if (!gtk_main_level()) {
            call.reply.reject("dialogs need a window system");
            return true;
        }
        if (op == "open") {
            const Json options = call.args.value("options", Json::object());
            on_main([options, reply = call.reply] { reply.resolve(pick(options)); });
        } else {
            const Json args = call.args;
            on_main([args, op, reply = call.reply] { reply.resolve(ask(args, op)); });
        }
        return true;
    }

private:
    static Json pick(const Json& options) {
        const bool directory = options.value("directory", false);
        const std::string title = options.value("title", directory ? "Select Folder" : "Open File");
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), active_window(),
            directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.value("multiple", false));
        Json result = nullptr;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            if (path) result = std::string(path);
            g_free(path);
        }
        g_object_unref(chooser);
        return result;
    }

    static Json ask(const Json& args, const std::string& op) {
        const std::string kind = args.value("kind", "info");
        const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                    : kind == "error" ? GTK_MESSAGE_ERROR
                                                      : GTK_MESSAGE_INFO;
        const GtkButtonsType buttons = op == "message" ? GTK_BUTTONS_OK
                                       : op == "ask"   ? GTK_BUTTONS_YES_NO
                                                       : GTK_BUTTONS_OK_CANCEL;
        GtkWidget* dialog = gtk_message_dialog_new(active_window(), GTK_DIALOG_MODAL, type, buttons, "%s",
                                                   args.value("message", "").c_str());
        if (args.contains("title") && args["title"].is_string())
            gtk_window_set_title(GTK_WINDOW(dialog), args["title"].get<std::string>().c_str());
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

int Builder::run(Context context) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "error while running the application: cannot open the display" << std::endl;
        return 101;
    }
    auto inner = std::make_shared<AppInner>(std::move(context), std::move(plugins_), std::move(handler_));
    inner->each_handler = std::move(each_handler_);
    auto* app = new AppHandle(inner);  // lives for the process: the scheme handler keeps it
    WebKitWebContext* web_context = make_web_context(app);
    std::vector<WindowState*> windows;
    for (const auto& config : app->context().windows) windows.push_back(open_window(*app, web_context, config));
    if (setup_) setup_(*app);
    gtk_main();
    // No task may run on into the process's exit and its library clean-up.
    app->shutdown();
    return 0;
}

}  // namespace wvshell
