// window.dictova, injected at document start into every page of the app (never loaded by a page
// itself). `invoke` answers with the command's value or rejects with its error text; `listen`
// returns a function that stops listening. Every answer arrives as JSON text and is parsed as data.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.dictova;
  const listeners = new Map();
  const unwrap = (text) => {
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  };
  const api = {
    invoke(name, args) {
      let message;
      try {
        message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject('命令参数无法编码为 JSON');
      }
      return channel.postMessage(message).then(unwrap);
    },
    listen(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('listen: handler must be a function');
      const key = String(event);
      if (!listeners.has(key)) listeners.set(key, new Set());
      listeners.get(key).add(handler);
      return () => listeners.get(key).delete(handler);
    },
  };
  Object.defineProperty(api, '__deliver', {
    value(event, payload) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      const data = JSON.parse(payload);
      for (const h of [...handlers]) {
        try { h(data); } catch (e) { console.error(e); }
      }
    },
  });
  Object.freeze(api);
  Object.defineProperty(window, 'dictova', { value: api, enumerable: true });
})();
