#pragma once
// For programs that run the application's window in their own process: its web view,
// a script of their own in its page, and the page's web process.
#include <webkit2/webkit2.h>

#include <string>

namespace trelvo_test {

// The web view of the first top-level window that holds one, or null.
WebKitWebView* app_view();

// Runs `script` in the view's top frame from the start of every page load, and loads the
// page again: it may have started before the script was in place.
void add_page_script(WebKitWebView* view, const std::string& script);

// The web process this process started (WebKit's page renderer), or 0.
int web_process_pid();

// A process's resident memory in KiB, or -1.
long rss_kib(int pid);

// The most resident memory the process has had, in KiB, since it started or since
// reset_peak_rss; -1 when it cannot be read.
long peak_rss_kib(int pid);
bool reset_peak_rss(int pid);

}  // namespace trelvo_test
