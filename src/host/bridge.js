// The bridge between the window's page and the program, injected at document start into the program's
// own pages (top frame only). The native side prepends nothing and appends only a call with a JSON
// configuration: `(function (config) { … })({"channel":…,"token":…})`.
//
// Every message carries the session token, which only pages that received this script know, and a
// random id of this document, so that the program can tell a reloaded page from the one before it. The
// id is announced once, here at document start before any script of the page runs, and the program
// holds the document to it: a later message with another id is not this document's.
//
// Script of the page may have changed the built-ins by the time a call is made (for example an
// Object.prototype.toJSON that would see the message while it is written), so everything used on the
// token's way is taken here, and messages are written from objects without a prototype.
// Replies always arrive as a JSON envelope {"ok":true,"value":…} or {"ok":false,"error":…}, carried as
// the message of the message's rejection; a failed call rejects with exactly the error value (a
// {code, message} object or a string), never an Error.
(function (config) {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[config.channel];
  if (!channel) return;
  // Taken now, before any script of the page runs.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const create = Object.create;
  const keys = Object.keys;
  const NO_ANSWER = "Halvenor: no answer from the program";

  // Not window.crypto: the engine gives each document's crypto object a thread and a descriptor of its
  // own, kept until the replaced document is collected. The id only tells documents apart; the token
  // is the secret.
  const page = Array.from({ length: 4 }, () =>
    Math.floor(Math.random() * 0x100000000).toString(16).padStart(8, "0"),
  ).join("");

  // The JSON text of `message` with the token and the page id; only the arguments of a call (the
  // page's own values) can run page script while they are written, and they never hold the token.
  function write(message) {
    const out = create(null);
    out.token = config.token;
    out.page = page;
    const names = keys(message);
    for (let i = 0; i < names.length; i += 1) out[names[i]] = message[names[i]];
    return stringify(out);
  }

  try {
    const hello = create(null);
    hello.kind = "hello";
    // The answer tells nothing; a refused hello shows as calls that get no answer.
    Promise.resolve(post(write(hello))).catch(() => {});
  } catch (error) {
    return;
  }

  function send(message) {
    let text;
    try {
      text = write(message);
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    let sent;
    try {
      sent = post(text);
    } catch (error) {
      return Promise.reject(NO_ANSWER);
    }
    // The program answers every message as a rejection whose message is the envelope (a string, which
    // the engine carries without a script value of the program's side); a reply that resolves was
    // dropped unanswered.
    return Promise.resolve(sent).then(
      () => {
        throw NO_ANSWER;
      },
      (rejection) => {
        let envelope;
        try {
          envelope = parse(rejection.message);
        } catch (error) {
          throw NO_ANSWER;
        }
        if (envelope && envelope.ok === true) return envelope.value;
        throw envelope ? envelope.error : NO_ANSWER;
      },
    );
  }

  function invoke(cmd, args) {
    const message = create(null);
    message.kind = "invoke";
    message.cmd = String(cmd);
    message.args = args === undefined || args === null ? {} : args;
    return send(message);
  }

  const EVENTS = create(null);
  EVENTS.kind = "events";

  // Listener ids as the program gave them, with their event name and handler.
  const listeners = new Map();
  let pumping = false;

  function deliver(event, payload) {
    for (const [id, entry] of Array.from(listeners)) {
      // A handler may end another subscription; that one sees nothing more.
      if (entry.event !== event || listeners.get(id) !== entry) continue;
      try {
        entry.handler(payload);
      } catch (error) {
        setTimeout(() => {
          throw error;
        }, 0);
      }
    }
  }

  // While anyone listens, one request for events is always open; the program answers it with the
  // events that arrived since the last answer, in the order they were sent.
  async function pump() {
    if (pumping) return;
    pumping = true;
    try {
      while (listeners.size > 0) {
        const batch = await send(EVENTS);
        if (!Array.isArray(batch)) continue;
        for (const item of batch) {
          let payload;
          try {
            payload = parse(item[1]);
          } catch (error) {
            continue;
          }
          deliver(item[0], payload);
        }
      }
    } catch (error) {
      // The page is being left or the program dropped its requests; the next listen starts over.
    } finally {
      pumping = false;
    }
  }

  async function listen(event, handler) {
    const name = String(event);
    const id = await invoke("plugin:event|listen", { event: name, target: { kind: "Any" } });
    listeners.set(id, { event: name, handler });
    pump();
    return id;
  }

  async function unlisten(id) {
    const entry = listeners.get(id);
    listeners.delete(id);
    await invoke("plugin:event|unlisten", { event: entry ? entry.event : "", eventId: id });
  }

  async function emit(event, payload) {
    await invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }

  defineProperty(window, "__HALVENOR__", {
    value: freeze({ invoke, listen, unlisten, emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
