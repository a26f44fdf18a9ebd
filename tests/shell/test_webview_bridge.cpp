// The shell's bridge in a real WebKit window: grants refuse what they do not list,
// allow what they do, a frame of another origin cannot reach the bridge, and calls
// in flight together each get their own answer.
#include "host_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

using namespace trelvo_test;
namespace fs = std::filesystem;

namespace {

// The system's default handler for web and mail addresses, replaced by a script that
// writes each address it is given to a log.
class SystemOpener {
public:
    explicit SystemOpener(const fs::path& dir) : dir_(dir), log_(dir / "opened.log") {
        const fs::path script = dir / "opener.sh";
        std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << log_.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        fs::create_directories(dir / "data" / "applications");
        fs::create_directories(dir / "config");
        std::ofstream(dir / "data" / "applications" / "test-opener.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/file;\n";
        std::ofstream(dir / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=test-opener.desktop\n"
               "x-scheme-handler/https=test-opener.desktop\nx-scheme-handler/mailto=test-opener.desktop\n"
               "x-scheme-handler/file=test-opener.desktop\n";
    }
    std::vector<std::pair<std::string, std::string>> env(const VirtualDisplay& display) const {
        return {{"HOME", dir_.string()},
                {"DISPLAY", display.name()},
                {"XDG_DATA_HOME", (dir_ / "data").string()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                // The system's folders after the test's own: a remote page needs GLib's
                // settings schemas (for the proxy), and defaults come from mimeapps.list.
                {"XDG_DATA_DIRS", (dir_ / "data").string() + ":/usr/share"}};
    }
    std::vector<std::string> opened() const {
        std::ifstream in(log_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    fs::path dir_, log_;
};

std::string find_probe_window(const VirtualDisplay& display) {
    std::string window;
    for (int i = 0; i < 150 && window.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string ids = run_capture("DISPLAY=" + display.name() + " xdotool search --onlyvisible --name '^Probe$' 2>/dev/null");
        window = ids.substr(0, ids.find('\n'));
    }
    return window;
}

// A python web server on a free loopback port, serving `site`; its origin, or empty.
std::string serve(HostProcess& server) {
    std::string port;
    server.wait_lines([&](const std::vector<std::string>& lines) {
        std::smatch m;
        for (const auto& l : lines)
            if (std::regex_search(l, m, std::regex(R"(port (\d+))"))) port = m[1];
        return !port.empty();
    });
    return port.empty() ? "" : "http://127.0.0.1:" + port;
}

HostProcess start_server(const fs::path& home, const fs::path& site) {
    return HostProcess(home, {}, "python3",
                       {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site.string()});
}

}  // namespace

TEST(WebViewBridge, GrantsAndFramesAreEnforcedInTheRealWebView) {
    VirtualDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb is not installed";
    TempDir dir;
    const fs::path site = dir.path() / "site";
    fs::create_directories(site);
    // The frame tries every road to the native side it might have.
    std::ofstream(site / "frame.html") << R"HTML(<!doctype html><script>
const r = {};
r.shim = typeof window.__WVSHELL__;
r.handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wvshell);
parent.postMessage({ __wvshell: 'call', id: 1, cmd: 'report', args: { fromFrame: 'parent-post' } }, '*');
window.postMessage({ __wvshell: 'call', id: 2, cmd: 'report', args: { fromFrame: 'own-post' } }, '*');
const call = (id, how) => new CustomEvent('wvshell:call', {
  detail: id + ' ' + JSON.stringify({ cmd: 'report', args: { fromFrame: how } }) });
try { parent.document.dispatchEvent(call(3, 'parent-document')); r.parentDocument = 'reached'; } catch (e) { r.parentDocument = 'refused'; }
try { parent.dispatchEvent(call(4, 'parent-window')); r.parentWindow = 'reached'; } catch (e) { r.parentWindow = 'refused'; }
document.dispatchEvent(call(5, 'own-document'));
window.dispatchEvent(call(6, 'own-window'));
try { window.webkit.messageHandlers.wvshell.postMessage(JSON.stringify({ cmd: 'report', args: { fromFrame: 'handler' } })); } catch (e) {}
setTimeout(() => parent.postMessage({ frameReport: r }, '*'), 300);
</script>)HTML";
    const fs::path readable = dir.path() / "readable.bin";
    std::ofstream(readable, std::ios::binary) << std::string("\x01\x02\xff", 3);
    const fs::path forbidden = dir.path() / "written.txt";

    HostProcess server = start_server(dir.path() / "server-home", site);
    const std::string origin = serve(server);
    ASSERT_FALSE(origin.empty()) << server.stderr_text();

    HostProcess probe(dir.path() / "probe-home", {{"HOME", dir.path().string()}, {"DISPLAY", display.name()}},
                      fs::path(TRELVO_TEST_TOOLS_DIR) / "webview_probe",
                      {readable.string(), forbidden.string(), origin + "/frame.html"});
    ASSERT_TRUE(probe.wait_lines([](const auto& lines) { return !lines.empty(); }, std::chrono::seconds(60)))
        << probe.stderr_text();
    // Give any stray call from the frame time to arrive.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const auto lines = probe.lines();
    ASSERT_EQ(lines.size(), 1u) << "only the page's own report may arrive";
    const Json report = Json::parse(lines[0]);
    EXPECT_FALSE(report.contains("fromFrame")) << report.dump();
    EXPECT_EQ(report["mainWorldHandler"], "undefined") << "the native handler must not be visible to page scripts";
    EXPECT_EQ(report["read"], (Json{1, 2, 255}));
    EXPECT_EQ(report["ping"], (Json{{"text", "a \"quoted\" \\ line"}})) << "an emitted event reaches the page";
    EXPECT_EQ(report["deep"], "refused: malformed call: nested deeper than 64 levels") << "no depth bound in the window";
    for (const char* refused : {"write", "http", "execute", "openFile"})
        EXPECT_TRUE(report[refused].get<std::string>().starts_with("refused: ")) << refused << ": " << report.dump();
    EXPECT_FALSE(fs::exists(forbidden));
    EXPECT_EQ(report["frame"]["shim"], "undefined");
    EXPECT_EQ(report["frame"]["handler"], "undefined");
    EXPECT_EQ(report["frame"]["parentDocument"], "refused");
    EXPECT_EQ(report["frame"]["parentWindow"], "refused");

    Json burst = Json::array();
    for (int i = 0; i < 30; ++i)
        burst.push_back(i % 10 == 9   ? Json{1, 2, 255}
                        : i % 10 == 8 ? Json("refused: Command no_such_command not found")
                        : i == 0      ? Json("line\u2028break \u2713 \"q\" \\")
                                      : Json(i));
    EXPECT_EQ(report["burst"], burst) << "concurrent calls must each get their own answer";
    const Json each = Json::parse(R"([
        ["first \u2713", "refused: malformed call: \"args\" must be an object", 2],
        [[1, 2, 255]],
        ["refused: Command no_such_command not found", "refused: Command no_such_command not found"],
        []])");
    EXPECT_EQ(report["each"], each) << "one command over many arguments answers each in its place";
}

// Clicked links: new-window links (or Ctrl/Shift) to web, mail and telephone
// addresses go to the system's default handler; nothing else does.
TEST(WebViewBridge, ClickedLinksOpenInTheSystemHandler) {
    VirtualDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb is not installed";
    TempDir dir;
    const SystemOpener opener(dir.path());
    std::ofstream(dir.path() / "empty.bin") << "";

    HostProcess probe(dir.path() / "probe-home", opener.env(display),
                      fs::path(TRELVO_TEST_TOOLS_DIR) / "webview_probe",
                      {(dir.path() / "empty.bin").string(), (dir.path() / "w").string(), "about:blank"});
    const std::string window = find_probe_window(display);
    ASSERT_FALSE(window.empty()) << probe.stderr_text();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the page lay out

    auto click = [&](int y, const std::string& keys = "") {
        std::string cmd = "DISPLAY=" + display.name() + " xdotool mousemove --window " + window + " 100 " + std::to_string(y);
        // The pause lets the modifier reach the window before the click on a busy machine.
        if (!keys.empty()) cmd += " keydown " + keys + " sleep 0.3";
        cmd += " click 1";
        if (!keys.empty()) cmd += " keyup " + keys;
        run_capture(cmd + " 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    };
    click(45);          // _blank https
    click(145);         // _blank file:
    click(245);         // _blank mailto:
    click(345, "ctrl"); // same-window https with Ctrl
    click(445, "alt");  // _blank https with Alt
    click(545);         // _blank https, but the page handles the click itself

    // The handler is a separate process per link: wait for the three expected ones (a
    // loaded machine may take seconds), then a little longer for any that should not come.
    for (int i = 0; i < 100 && opener.opened().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::vector<std::string> opened = opener.opened();
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.test/blank", "mailto:someone@example.test",
                                                "https://example.test/with-ctrl"}))
        << probe.stderr_text();
}

// The confirmation dialog: a native modal dialog whose answer reaches the page.
TEST(WebViewBridge, ConfirmationDialogAnswersThePage) {
    VirtualDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb is not installed";
    TempDir dir;
    std::ofstream(dir.path() / "empty.bin") << "";
    HostProcess probe(dir.path() / "probe-home", {{"HOME", dir.path().string()}, {"DISPLAY", display.name()}},
                      fs::path(TRELVO_TEST_TOOLS_DIR) / "webview_probe",
                      {(dir.path() / "empty.bin").string(), (dir.path() / "w").string(), "dialogs"});
    const std::string x = "DISPLAY=" + display.name() + " ";
    // Answers the dialog that is open now by clicking OK (right half) or Cancel (left half).
    // A click that lands before a busy machine has laid the dialog out is lost, so the
    // click is repeated until the dialog has gone.
    auto find_dialog = [&] {
        const std::string ids = run_capture(x + "xdotool search --onlyvisible --name '^Probe question$' 2>/dev/null");
        return ids.substr(0, ids.find('\n'));
    };
    auto answer = [&](bool ok) {
        std::string dialog;
        for (int i = 0; i < 150 && dialog.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            dialog = find_dialog();
        }
        ASSERT_FALSE(dialog.empty()) << probe.stderr_text();
        bool gone = false;
        for (int attempt = 0; attempt < 10 && !gone; ++attempt) {
            std::smatch m;
            const std::string geometry = run_capture(x + "xdotool getwindowgeometry " + dialog);
            if (!std::regex_search(geometry, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) break;  // closed meanwhile
            const int w = std::stoi(m[1]), h = std::stoi(m[2]);
            run_capture(x + "xdotool mousemove --window " + dialog + " " + std::to_string(ok ? w * 3 / 4 : w / 4) +
                        " " + std::to_string(h - 15) + " click 1");
            for (int i = 0; i < 30 && !gone; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                gone = find_dialog() != dialog;
            }
        }
    };
    answer(true);
    answer(false);
    ASSERT_TRUE(probe.wait_lines([](const auto& lines) { return !lines.empty(); }, std::chrono::seconds(30)))
        << probe.stderr_text();
    const Json report = Json::parse(probe.lines()[0]);
    EXPECT_EQ(report["confirmed"], true);
    EXPECT_EQ(report["confirmedAgain"], false);
}

// The window keeps the application's page: a remote page asked for in its place does
// not load, a remote frame's link aimed at the top opens in the system's browser, and
// a page that replaced itself does not inherit the subscriptions of the one before.
TEST(WebViewBridge, WindowKeepsItsOwnPage) {
    VirtualDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb is not installed";
    TempDir dir;
    const SystemOpener opener(dir.path());
    const fs::path site = dir.path() / "site";
    fs::create_directories(site);
    std::ofstream(site / "replacement.html") << "<!doctype html><title>Remote</title><p>remote page</p>";
    std::ofstream(site / "top-link.html")
        << R"HTML(<!doctype html><body style="margin:0"><a href="/replacement.html?top" target="_top")HTML"
           R"HTML( style="display:block; width:400px; height:300px; background:#0c0">top</a></body>)HTML";
    std::ofstream(dir.path() / "empty.bin") << "";
    HostProcess server = start_server(dir.path() / "server-home", site);
    const std::string origin = serve(server);
    ASSERT_FALSE(origin.empty()) << server.stderr_text();

    HostProcess probe(dir.path() / "probe-home", opener.env(display), fs::path(TRELVO_TEST_TOOLS_DIR) / "webview_probe",
                      {(dir.path() / "empty.bin").string(), (dir.path() / "w").string(), "stay:" + origin});
    ASSERT_TRUE(probe.wait_lines([](const auto& lines) { return !lines.empty(); }, std::chrono::seconds(60)))
        << "the page was replaced before it could report; stderr:\n" << probe.stderr_text();
    const Json report = Json::parse(probe.lines()[0]);
    EXPECT_TRUE(report["stayed"].get<std::string>().starts_with("app://localhost/")) << report.dump();
    EXPECT_EQ(report["deliveredToSuccessor"], 0) << "the reloaded page got its predecessor's events";

    const std::string window = find_probe_window(display);
    ASSERT_FALSE(window.empty()) << probe.stderr_text();
    const std::string followed = origin + "/replacement.html?top";
    for (int attempt = 0; attempt < 20 && opener.opened().empty(); ++attempt) {
        run_capture("DISPLAY=" + display.name() + " xdotool mousemove --window " + window + " 200 150 click 1");
        for (int i = 0; i < 10 && opener.opened().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(opener.opened(), std::vector<std::string>{followed}) << probe.stderr_text();
    // Still the application's page: its reports keep coming.
    const size_t before = probe.lines().size();
    EXPECT_TRUE(probe.wait_lines([&](const auto& lines) { return lines.size() >= before + 2; },
                                 std::chrono::seconds(20)))
        << "the application's page went away; stderr:\n" << probe.stderr_text();
}
