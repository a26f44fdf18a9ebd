/*
 * Lets a test that runs the application's window in its own process reach into it. app_view finds
 * the WebKit view among GTK's top-level windows, add_page_script installs a user script and
 * reloads, and web_process_pid scans /proc for the web process this process started. The memory
 * readers take that pid, and peak_rss_kib read after reset_peak_rss covers only what came after
 * the reset.
 */
#include "app_window.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace trelvo_test {

WebKitWebView* app_view() {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    // Stops at the first window whose direct child is a web view; only the list is freed, not the
    // windows in it.
    for (GList* w = windows; w && !view; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return view;
}

void add_page_script(WebKitWebView* view, const std::string& script) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    webkit_web_view_reload(view);
}

int web_process_pid() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // rfind takes the last parenthesis, because the command name inside the brackets may
        // itself contain one.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        // In "1234 (WebKitWebProc) S 987 ..." close + 2 lands on the state letter, which %*c
        // skips, so ppid reads 987.
        std::sscanf(line.c_str() + close + 2, "%*c %d", &ppid);
        if (ppid == getpid() && line.compare(open + 1, 13, "WebKitWebProc") == 0) return std::stoi(name);
    }
    return 0;
}

namespace {

long status_kib(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1;
}

}  // namespace

long rss_kib(int pid) { return status_kib(pid, "VmRSS:"); }

long peak_rss_kib(int pid) { return status_kib(pid, "VmHWM:"); }

// Writing 5 to clear_refs sets the peak back to the memory resident now.
bool reset_peak_rss(int pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace trelvo_test
