#include "bridge_scripts.hpp"

#include <string>

namespace wvshell {

// Carries the page's calls to the native handler and events back. It lives in an
// isolated world of the top frame only, and takes messages only from the top
// window itself, so a frame of another origin can never reach the handler.
const std::string_view kIsolatedBridgeScript = R"JS((() => {
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wvshell;
  if (!handler) return;
  const post = (m) => window.postMessage(m, '*');
  window.addEventListener('message', (e) => {
    const d = e.data;
    if (e.source !== window || !d || d.__wvshell !== 'call') return;
    handler.postMessage(JSON.stringify({ cmd: d.cmd, args: d.args })).then(
      (r) => {
        // A binary result waits on the application's own origin under a one-time name.
        if (typeof r === 'string' && r[0] === '2')
          fetch('/__wvshell/blob/' + r.slice(1)).then((res) => res.arrayBuffer()).then(
            (bytes) => post({ __wvshell: 'reply', id: d.id, ok: true, bytes }),
            (err) => post({ __wvshell: 'reply', id: d.id, ok: false, error: String((err && err.message) || err) }));
        else if (typeof r === 'string' && r[0] === '1') post({ __wvshell: 'reply', id: d.id, ok: true, json: r.slice(1) });
        else post({ __wvshell: 'reply', id: d.id, ok: false, error: typeof r === 'string' ? r.slice(1) : String(r) });
      },
      (err) => post({ __wvshell: 'reply', id: d.id, ok: false, error: String((err && err.message) || err) }));
  });
  window.__wvshell_deliver = (event, payload) => post({ __wvshell: 'event', event, payload });
})();)JS";

// The page's side of the bridge, window.__WVSHELL__ with invoke(cmd, args) and
// listen(event, handler), over a transport: a function that takes the callbacks
// {reply(id, ok, value), event(name, payload)} and returns send(message).
const std::string_view kPageBridgeCore = R"JS((connect) => {
  if (window.top !== window || window.__WVSHELL__) return;
  let nextId = 1;
  const pending = new Map();
  const handlers = new Map();
  const send = connect({
    reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      (ok ? p.resolve : p.reject)(value);
    },
    event(name, payload) {
      for (const h of [...(handlers.get(name) || [])]) {
        try { h({ event: name, payload }); } catch (err) { console.error(err); }
      }
    },
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    send({ id, cmd, args: args === undefined ? {} : args });
  });
  const listen = async (event, handler) => {
    let hs = handlers.get(event);
    if (!hs) { hs = new Set(); handlers.set(event, hs); }
    const fresh = hs.size === 0;
    hs.add(handler);
    if (fresh) await invoke('plugin:event|listen', { event });
    let done = false;
    return async () => {
      if (done) return;
      done = true;
      hs.delete(handler);
      if (hs.size === 0) await invoke('plugin:event|unlisten', { event });
    };
  };
  Object.defineProperty(window, '__WVSHELL__', { value: Object.freeze({ invoke, listen }) });
})JS";

// The window's transport: messages to and from the isolated bridge world.
const std::string_view kWindowTransport = R"JS((on) => {
  window.addEventListener('message', (e) => {
    const d = e.data;
    if (e.source !== window || !d) return;
    if (d.__wvshell === 'reply') {
      if (!d.ok) on.reply(d.id, false, d.error);
      else if (d.bytes) on.reply(d.id, true, new Uint8Array(d.bytes));
      else {
        try { on.reply(d.id, true, JSON.parse(d.json)); } catch (err) { on.reply(d.id, false, String(err)); }
      }
    } else if (d.__wvshell === 'event') {
      try { on.event(d.event, JSON.parse(d.payload)); } catch (err) { console.error(err); }
    }
  });
  return (m) => window.postMessage({ __wvshell: 'call', ...m }, '*');
})JS";

std::string page_bridge_script(std::string_view transport) {
    return "(" + std::string(kPageBridgeCore) + ")(" + std::string(transport) + ");";
}

}  // namespace wvshell
