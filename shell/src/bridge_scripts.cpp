#include "bridge_scripts.hpp"

#include <string>

namespace wvshell {

// Carries the page's calls to the native handler and events back. It lives in an
// isolated world of the top frame only. The page's world and this one share the
// document but no script objects: a DOM event dispatched on it runs the other
// world's listeners at once, and a text detail crosses between worlds as it is, so
// neither direction waits for a task of its own. Frames of another origin cannot
// reach this document, and none gets this script.
// A call's detail is "<id> <message JSON>"; a reply's "<id> <answer>", the answer as
// the native side wrote it; an event's the JSON text [name, payload].
const std::string_view kIsolatedBridgeScript = R"JS((() => {
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wvshell;
  if (!handler) return;
  const tell = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  document.addEventListener('wvshell:call', (e) => {
    const d = e.detail;
    const space = typeof d === 'string' ? d.indexOf(' ') : -1;
    if (space < 0) return;
    const id = d.slice(0, space);
    handler.postMessage(d.slice(space + 1)).then(
      (r) => tell('wvshell:reply', id + ' ' + (typeof r === 'string' ? r : '0' + String(r))),
      (err) => tell('wvshell:reply', id + ' 0' + String((err && err.message) || err)));
  });
  window.__wvshell_deliver = (detail) => tell('wvshell:event', detail);
})();)JS";

// The page's side of the bridge, window.__WVSHELL__ with invoke(cmd, args),
// invokeEach(cmd, [args, ...]) and listen(event, handler), over a transport: a function
// that takes the callbacks {reply(id, ok, value), event(name, payload)} and returns
// send(message), where a message is {id, cmd, args}, {id, batch: [{cmd, args}, ...]}
// or {id, cmd, each: [args, ...]}.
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
  // Calls made together leave together, as one message that is
  // answered as one: a page that asks about thousands of items at once then pays
  // for one crossing each way, not one per item. A call alone goes as it is.
  const queued = [];
  const bytes = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const decode = (answer) => {
    if (!answer || typeof answer !== 'object') return { ok: false, error: 'no answer in the batch' };
    if (!answer.ok) return { ok: false, error: answer.error };
    return { ok: true, value: answer.bytes !== undefined ? bytes(answer.bytes) : answer.result };
  };
  const settle = (call, answer) => {
    const { ok, value, error } = decode(answer);
    if (ok) call.resolve(value);
    else call.reject(error);
  };
  const flush = () => {
    const calls = queued.splice(0);
    if (calls.length === 1) {
      const [{ id, cmd, args }] = calls;
      pending.set(id, calls[0]);
      send({ id, cmd, args });
      return;
    }
    const id = nextId++;
    pending.set(id, {
      resolve: (answers) => calls.forEach((call, i) => settle(call, Array.isArray(answers) ? answers[i] : undefined)),
      reject: (err) => calls.forEach((call) => call.reject(err)),
    });
    send({ id, batch: calls.map(({ cmd, args }) => ({ cmd, args })) });
  };
  // Sent once the code that made the first call, and every microtask already queued
  // behind it (the other answers of a batch just handed out, say), has run: a lone
  // call waits for no other task.
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    queued.push({ id: nextId++, cmd, args: args === undefined ? {} : args, resolve, reject });
    if (queued.length === 1) queueMicrotask(flush);
  });
  // One command over many sets of arguments, as one message each way, settled as one
  // promise: an array of {ok, value} or {ok: false, error}, in the order asked. It
  // never rejects: a failed crossing is every call's failure. A page that asks about
  // thousands of items at once would otherwise settle thousands of promises.
  const invokeEach = (cmd, each) => new Promise((resolve) => {
    if (each.length === 0) {
      resolve([]);
      return;
    }
    const id = nextId++;
    const failed = (error) => resolve(Array.from(each, () => ({ ok: false, error })));
    pending.set(id, {
      resolve: (answer) => {
        const { results, errors, bytes: blobs } = answer || {};
        if (!Array.isArray(results) || results.length !== each.length || !errors || !blobs) {
          failed('no answer in the batch');
          return;
        }
        resolve(results.map((value, i) =>
          i in errors ? { ok: false, error: errors[i] } : { ok: true, value: i in blobs ? bytes(blobs[i]) : value }));
      },
      reject: failed,
    });
    send({ id, cmd, each });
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
  Object.defineProperty(window, '__WVSHELL__', { value: Object.freeze({ invoke, invokeEach, listen }) });
})JS";

// The window's transport: events on the document to and from the isolated bridge
// world. An answer is "1" and JSON text, "0" and an error text, or "2" and the name
// under which a binary result waits, once, on the application's own origin.
const std::string_view kWindowTransport = R"JS((on) => {
  document.addEventListener('wvshell:reply', (e) => {
    const d = e.detail;
    const space = typeof d === 'string' ? d.indexOf(' ') : -1;
    if (space < 0) return;
    const id = Number(d.slice(0, space)), kind = d[space + 1], body = d.slice(space + 2);
    if (kind === '1') {
      let value;
      try { value = JSON.parse(body); } catch (err) { on.reply(id, false, String(err)); return; }
      on.reply(id, true, value);
    } else if (kind === '2') {
      fetch('/__wvshell/blob/' + body).then((res) => res.arrayBuffer()).then(
        (bytes) => on.reply(id, true, new Uint8Array(bytes)),
        (err) => on.reply(id, false, String((err && err.message) || err)));
    } else {
      on.reply(id, false, body);
    }
  });
  document.addEventListener('wvshell:event', (e) => {
    let name, payload;
    try { [name, payload] = JSON.parse(e.detail); } catch (err) { console.error(err); return; }
    on.event(name, payload);
  });
  return (m) => document.dispatchEvent(new CustomEvent('wvshell:call', {
    detail: m.id + ' ' + JSON.stringify(m.batch ? { batch: m.batch } : m.each ? { cmd: m.cmd, each: m.each } : { cmd: m.cmd, args: m.args }),
  }));
})JS";

std::string page_bridge_script(std::string_view transport) {
    return "(" + std::string(kPageBridgeCore) + ")(" + std::string(transport) + ");";
}

}  // namespace wvshell
