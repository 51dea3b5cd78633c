// The page's way to the back end, in two scripts injected at the start of the application's own
// page (the top frame only, and only when its address is the application's scheme and host).
//
// kBridgeScript runs in the page's own world: window.__QUILLBAY__.invoke(cmd, args) returns a
// promise of the reply (rejected with the error text); listen(event, handler) subscribes to events
// and resolves to an unlisten function. Replies and events arrive together, once per frame, through
// __QUILLBAY_IPC__.deliver. Plugin commands are named "plugin:<plugin>|<command>".
//
// The message handler that reaches the back end exists only in a script world of its own
// (kBridgeWorld), where kBridgePostScript hands each request on. Page scripts cannot reach that
// world, and a framed document (an artifact in an iframe) has no instance of it, so no document
// but the application's own top-level page can post a request.
#pragma once

namespace shell {

// The script world that holds the back end's message handler.
inline constexpr const char* kBridgeWorld = "quillbay-bridge";
// The DOM event on the page's window that carries one request (its detail: the request's JSON text)
// from the page's world to the bridge world.
inline constexpr const char* kBridgeRequestEvent = "quillbay:request";

inline constexpr const char* kBridgePostScript = R"JS(
(function () {
  if (window.top !== window || location.protocol !== 'quillbay-app:' || location.host !== 'localhost') return;
  var handler = window.webkit.messageHandlers.quillbay;
  window.addEventListener('quillbay:request', function (e) {
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  });
})();
)JS";

inline constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.__QUILLBAY__) return;
  if (window.top !== window || location.protocol !== 'quillbay-app:' || location.host !== 'localhost') return;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var post = {
    postMessage: function (text) { window.dispatchEvent(new CustomEvent('quillbay:request', { detail: text })); }
  };
  function reply(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  function event(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  // One frame's messages from the back end, in the order they were sent: ['r', id, ok, value]
  // answers a call, ['e', name, payload] is an event.
  function deliver(messages) {
    messages.forEach(function (m) {
      try { if (m[0] === 'r') reply(m[1], m[2], m[3]); else event(m[1], m[2]); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__QUILLBAY_IPC__', { value: Object.freeze({
    reply: reply, event: event, deliver: deliver
  }) });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      post.postMessage(JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args }));
    });
  }
  function listen(name, handler) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return Promise.resolve(function () { var s = listeners.get(name); if (s) s.delete(handler); });
  }
  Object.defineProperty(window, '__QUILLBAY__', { value: Object.freeze({
    invoke: invoke,
    listen: listen,
    emit: function (name, payload) { return invoke('plugin:event|emit', { event: name, payload: payload }); }
  }) });
})();
)JS";

}  // namespace shell
