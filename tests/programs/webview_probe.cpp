// A minimal application on the web-view shell for testing the shell's bridge in a
// real WebKit window: its page tries allowed and refused operations, embeds a frame
// of another origin that tries to reach the bridge, and reports what it saw through
// the one command this program handles, "report", which prints its arguments.
// Usage: webview_probe <file to read> <file to try writing> <frame URL | "dialogs" | "stay:" remote origin>
#include "page_assets.hpp"

#include <wvshell/app.hpp>
#include <wvshell/plugins.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

// The script picks one of three runs from FRAME_URL. A "stay:" prefix plus a remote origin makes
// it subscribe and reload once, then record whether an event reached the reloaded copy, ask to
// navigate away and record where it stayed. "dialogs" asks for two confirmations. Anything else
// tries fs, http, shell and opener calls, a 200-level nested argument, a 30-call burst, invokeEach
// and an event, then embeds the frame. It reports only after the frame posts a frameReport.
// READ_PATH, WRITE_PATH and FRAME_URL are placeholders that main swaps for JSON string literals.
const char* kPage = R"HTML(<!doctype html><html><body style="margin:0">
<style>a.hit { position: fixed; left: 0; width: 200px; height: 90px; display: block; background: #ccc; }</style>
<a class="hit" style="top:0" href="https://example.test/blank" target="_blank">blank</a>
<a class="hit" style="top:100px" href="file:///etc/hostname" target="_blank">file</a>
<a class="hit" style="top:200px" href="mailto:someone@example.test" target="_blank">mail</a>
<a class="hit" style="top:300px" href="https://example.test/with-ctrl">ctrl</a>
<a class="hit" style="top:400px" href="https://example.test/with-alt" target="_blank">alt</a>
<a class="hit" style="top:500px" href="https://example.test/handled" target="_blank" onclick="event.preventDefault()">handled</a>
<script>
(async () => {
  const invoke = window.__WVSHELL__.invoke;
  const r = {};
  if (FRAME_URL.startsWith('stay:')) {
    // The page subscribes and is replaced by a fresh copy of itself; that copy asks for
    // a remote page in its place and then embeds a remote frame whose link aims at the
    // top. It reports while it is still the window's page.
    const remote = FRAME_URL.slice(5);
    if (!sessionStorage.getItem('reloaded')) {
      await window.__WVSHELL__.listen('ping', () => {});
      sessionStorage.setItem('reloaded', '1');
      location.reload();
      return;
    }
    const raw = [];
    document.addEventListener('wvshell:event', (e) => raw.push(e.detail));
    await invoke('plugin:event|emit', { event: 'ping', payload: 'after reload' });
    await new Promise((resolve) => setTimeout(resolve, 300));
    r.deliveredToSuccessor = raw.length;
    location.href = remote + '/replacement.html';
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const frame = document.createElement('iframe');
    frame.src = remote + '/top-link.html';
    frame.style = 'position:fixed; left:0; top:0; width:400px; height:300px; border:0';
    frame.onload = async () => {
      r.stayed = location.href;
      await invoke('report', r);
      setInterval(() => invoke('report', { alive: true }), 500);
    };
    document.body.appendChild(frame);
    return;
  }
  if (FRAME_URL === 'dialogs') {
    r.confirmed = await invoke('plugin:dialog|confirm', { message: 'Remove it?', title: 'Probe question', kind: 'warning' });
    r.confirmedAgain = await invoke('plugin:dialog|confirm', { message: 'Really?', title: 'Probe question', kind: 'warning' });
    await invoke('report', r);
    return;
  }
  r.mainWorldHandler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wvshell);
  try { r.read = Array.from(await invoke('plugin:fs|read_file', { path: READ_PATH })); } catch (e) { r.read = 'refused: ' + e; }
  try { await invoke('plugin:fs|write_file', { path: WRITE_PATH, data: [1, 2, 3] }); r.write = 'allowed'; } catch (e) { r.write = 'refused: ' + e; }
  try { await invoke('plugin:http|fetch', { url: 'http://127.0.0.1/' }); r.http = 'allowed'; } catch (e) { r.http = 'refused: ' + e; }
  try { await invoke('plugin:shell|execute', { program: 'sh' }); r.execute = 'allowed'; } catch (e) { r.execute = 'refused: ' + e; }
  try { await invoke('plugin:opener|open_url', { url: 'file:///etc/hostname' }); r.openFile = 'allowed'; } catch (e) { r.openFile = 'refused: ' + e; }
  let deep = {};
  for (let i = 0; i < 200; i++) deep = { deep };
  try { await invoke('report', deep); r.deep = 'allowed'; } catch (e) { r.deep = 'refused: ' + e; }
  // Calls in flight together, answered out of order from the blocking pool, with a
  // binary result and a refusal among them: each call gets its own answer.
  r.burst = await Promise.all(Array.from({ length: 30 }, (_, i) =>
    i % 10 === 9 ? invoke('plugin:fs|read_file', { path: READ_PATH }).then((bytes) => Array.from(bytes))
    : i % 10 === 8 ? invoke('no_such_command').catch((e) => 'refused: ' + e)
    : invoke('echo_later', { value: i === 0 ? 'line\u2028break \u2713 "q" \\' : i, delayMs: 30 - i })));
  // One command over many arguments: an answer per element in its place, a bad element
  // refused alone, bytes decoded, an unknown command failing every element.
  const { invokeEach } = window.__WVSHELL__;
  const shown = (answers) => answers.map((a) => a.ok ? (a.value instanceof Uint8Array ? Array.from(a.value) : a.value) : 'refused: ' + a.error);
  r.each = [
    shown(await invokeEach('echo_later', [{ value: 'first \u2713', delayMs: 40 }, 7, { value: 2, delayMs: 0 }])),
    shown(await invokeEach('plugin:fs|read_file', [{ path: READ_PATH }])),
    shown(await invokeEach('no_such_command', [{}, {}])),
    shown(await invokeEach('echo_later', [])),
  ];
  const stop = await window.__WVSHELL__.listen('ping', (e) => { r.ping = e.payload; });
  await invoke('plugin:event|emit', { event: 'ping', payload: { text: 'a "quoted" \\ line' } });
  await new Promise((resolve) => setTimeout(resolve, 300));
  await stop();
  window.addEventListener('message', async (e) => {
    if (!e.data || !e.data.frameReport) return;
    r.frame = e.data.frameReport;
    await invoke('report', r);
  });
  const frame = document.createElement('iframe');
  frame.src = FRAME_URL;
  document.body.appendChild(frame);
})();
</script></body></html>)HTML";

// Dumping a JSON string gives a quoted and escaped literal that JavaScript also reads as a string,
// so quotes or backslashes in a command-line argument stay inside it when substituted into the
// script.
std::string js_string(const std::string& s) { return wvshell::Json(s).dump(); }

// Answers with the call's "value" after "delayMs", from the blocking pool.
boost::asio::awaitable<void> echo_later(wvshell::AppHandle app, wvshell::Invocation call) {
    // A call without "delayMs" waits 0 ms. The page's burst gives call i a delay of 30 - i ms, so
    // call 0 waits 30 ms and call 29 waits 1 ms, and later calls answer first.
    const auto delay = std::chrono::milliseconds(call.args.value("delayMs", 0));
    // The sleep runs on the blocking pool and the coroutine suspends until it returns. The answer
    // is the "value" argument as given, of whatever JSON type the page sent.
    wvshell::Json value = co_await app.runtime().run_blocking([&call, delay] {
        std::this_thread::sleep_for(delay);
        return call.args["value"];
    });
    // The reply is resolved only after the delay, which is what lets the page see answers arrive
    // out of order.
    call.reply.resolve(value);
}

// The search resumes after the inserted text, so a replacement containing `from` is not matched
// again. For example, replacing READ_PATH with "/a" resumes just past the four inserted
// characters.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: webview_probe <read path> <write path> <frame url>\n";
        return 2;
    }
    // Every occurrence of each placeholder is replaced before the page is built into assets,
    // because the script uses READ_PATH and FRAME_URL several times.
    std::string page = kPage;
    replace_all(page, "READ_PATH", js_string(argv[1]));
    replace_all(page, "WRITE_PATH", js_string(argv[2]));
    replace_all(page, "FRAME_URL", js_string(argv[3]));
    // Static gives the assets program lifetime, so the table passed to the context stays backed
    // for as long as the application runs.
    static const trelvo_test::PageAssets assets(page);

    wvshell::Context ctx;
    ctx.identifier = "org.example.webview-probe";
    ctx.product_name = "Probe";
    // The label "main" is the one named in the capability's "windows" list, so the grants below
    // apply to this window's page.
    ctx.windows.push_back({.label = "main", .title = "Probe", .page = "index.html", .width = 800, .height = 600});
    ctx.assets = assets.table();
    // Granted: listen, unlisten, emit, read_file, open_url and confirm. The fs scope "**" covers
    // any path, and the opener scope covers only https URLs. The page's write_file, fetch and
    // execute attempts fall outside these grants, and its file: URL falls outside the opener
    // scope.
    auto grants = wvshell::Grants::from_capability(
        R"({"windows": ["main"], "allow": ["event|listen", "event|unlisten", "event|emit", "fs|read_file", "opener|open_url",
                      "dialog|confirm"],
            "scopes": {"fs": {"allow": ["**"]}, "opener": {"allow": ["https://*"]}}})");
    // A capability that cannot be read ends the program with status 3, apart from the usage
    // error's 2.
    if (!grants) return 3;
    ctx.grants = std::move(*grants);

    // Reports may be handled while echo_later coroutines run elsewhere. The mutex keeps each
    // report's JSON whole on its own output line.
    std::mutex out;
    wvshell::Builder builder;
    builder.plugin(wvshell::make_opener_plugin())
        .plugin(wvshell::make_shell_plugin())
        .plugin(wvshell::make_fs_plugin())
        .plugin(wvshell::make_dialog_plugin())
        .plugin(wvshell::make_http_plugin())
        .invoke_handler([&out](const wvshell::AppHandle& app, wvshell::Invocation& call) {
            // The invocation is moved into the coroutine, which resolves its reply later.
            // Returning true tells the shell the call is taken even though it is not yet answered.
            if (call.name == "echo_later") {
                app.runtime().spawn(echo_later(app, std::move(call)));
                return true;
            }
            // Returning false for any other name leaves the call to the shell, which refuses
            // unknown commands such as the burst's "no_such_command".
            if (call.name != "report") return false;
            {
                std::lock_guard lock(out);
                std::cout << call.args.dump() << std::endl;
            }
            // Resolving with null lets the page's await continue, so the "stay" run's repeated
            // alive reports keep arriving.
            call.reply.resolve(nullptr);
            return true;
        });
    return builder.run(std::move(ctx));
}
