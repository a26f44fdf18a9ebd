// The grant set compiled into the application: what the main window's own page may
// call, and the scopes its file and opener calls are held to.
#include "app/config.hpp"
#include "app/embedded.hpp"

#include <wvshell/grants.hpp>

#include <gtest/gtest.h>

namespace {

// Parses the compiled-in capability text once. On a parse failure, the first test to ask fails and
// gets an empty grant set, so later checks fail instead of touching a missing value.
const wvshell::Grants& grants() {
    static const wvshell::Grants g = [] {
        auto parsed = wvshell::Grants::from_capability(trelvo_lib::embedded::kCapabilities);
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed ? *parsed : wvshell::Grants{};
    }();
    return g;
}

}  // namespace

TEST(Grants, TheMainWindowsOwnPageGetsTheListedOperationsOnly) {
    // This is the total number of operations granted. The two lists below sample it rather than
    // cover it, so a change to the capability list must also change this count.
    EXPECT_EQ(grants().operation_count(), 104u);
    for (const char* allowed : {"event|listen", "event|unlisten", "dialog|open", "dialog|confirm", "fs|read_file",
                                "fs|stat", "fs|exists", "fs|mkdir", "opener|open_url", "shell|open", "window|title",
                                "path|join", "app|version"})
        EXPECT_TRUE(grants().allows(allowed, true, "main")) << allowed;
    // Calls that write, remove, spawn, fetch or change windows or the app are refused even to the
    // main window's own page.
    for (const char* refused : {"http|fetch", "shell|execute", "shell|spawn", "shell|kill", "shell|stdin_write",
                                "fs|write_file", "fs|write_text_file", "fs|remove", "fs|rename", "fs|copy_file",
                                "fs|truncate", "fs|watch", "window|set_title", "window|close", "window|set_size",
                                "webview|create_webview_window", "app|app_hide", "app|set_app_theme"})
        EXPECT_FALSE(grants().allows(refused, true, "main")) << refused;
}

// allows takes the operation, whether the caller is the application's own origin, and the window
// label. A remote origin, another label or an empty label is refused even an operation that main's
// own page has.
TEST(Grants, NoOtherOriginOrWindowIsGranted) {
    EXPECT_FALSE(grants().allows("fs|read_file", false, "main")) << "a remote page";
    EXPECT_FALSE(grants().allows("fs|read_file", true, "main2"));
    EXPECT_FALSE(grants().allows("fs|read_file", true, ""));
}

TEST(Grants, ScopesCoverEveryPathAndFourKindsOfUrl) {
    for (const char* path : {"/", "/home/u/Videos/a b.mp4", "/etc/hostname", "relative/file"})
        EXPECT_TRUE(grants().path_in_scope("fs", path)) << path;
    for (const char* url : {"https://www.example.com/x?y", "http://localhost/", "mailto:a@b.c", "tel:+123"})
        EXPECT_TRUE(grants().url_in_scope("opener", url)) << url;
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "app://localhost/"})
        EXPECT_FALSE(grants().url_in_scope("opener", url)) << url;
    // path_in_scope returns false for a plug-in that has no scope entries.
    EXPECT_FALSE(grants().path_in_scope("http", "/x")) << "a plug-in without a scope allows nothing";
}

// Each case gives the expected result of glob_match, where "*" stops at "/", and of
// wildcard_match, where it does not. "**" crosses "/" in both, "?" matches one character, and an
// empty pattern matches only empty text.
TEST(Grants, GlobPatterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool glob;  // "*" stops at "/"
        bool wildcard;
    } cases[] = {
        {"**", "/a/b/c", true, true},      {"*", "/a", false, true},         {"/a/*", "/a/b", true, true},
        {"/a/*", "/a/b/c", false, true},   {"/a/**", "/a/b/c", true, true},  {"main", "main", true, true},
        {"main", "mainx", false, false},   {"https://*", "https://x/y", false, true},
        {"a?c", "abc", true, true},        {"", "", true, true},             {"", "x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wvshell::glob_match(c.pattern, c.text), c.glob) << c.pattern << " ~ " << c.text;
        EXPECT_EQ(wvshell::wildcard_match(c.pattern, c.text), c.wildcard) << c.pattern << " ~ " << c.text;
    }
}
