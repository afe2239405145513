// Embeds the Velto chat widget on any website.
//
//   <script src="https://CHAT-HOST/static/embed.js" data-bot-id="7" async></script>
//
// shows a chat button in the corner that opens the widget. To place the
// widget inside an element instead, add data-container="#css-selector", or
// call VeltoChat.mount({ botId: '7', container: element }) yourself.
//
// The chat id is kept per bot in this site's storage, so a reload reopens the
// conversation; the visitor's traffic source (utm_source, utm_medium,
// utm_campaign and the referring site, as first seen in this browser
// session) goes with the first message.
(function () {
  'use strict';

  var script = document.currentScript;
  var base = (function () {
    try {
      return new URL(script && script.src ? script.src : '/', location.href).origin;
    } catch (_) {
      return location.origin;
    }
  })();

  function store(kind) {
    try {
      var s = window[kind];
      s.setItem('__vc_probe__', '1');
      s.removeItem('__vc_probe__');
      return s;
    } catch (_) {
      return null;
    }
  }
  var local = store('localStorage');
  var session = store('sessionStorage');

  function newChatId() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    var b = new Uint8Array(16);
    window.crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var h = Array.prototype.map.call(b, function (x) { return ('0' + x.toString(16)).slice(-2); }).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function chatKey(botId) { return 'velto-chat:chat-id:' + botId; }

  function chatIdFor(botId) {
    var id = local && local.getItem(chatKey(botId));
    if (!id) {
      id = newChatId();
      if (local) local.setItem(chatKey(botId), id);
    }
    return id;
  }

  // The traffic source of this visit: the campaign values of the landing
  // page and the site the visitor came from, kept for the browser session.
  function trafficSource() {
    var key = 'velto-chat:source';
    var saved = session && session.getItem(key);
    if (saved) {
      try { return JSON.parse(saved); } catch (_) { /* rebuild */ }
    }
    var q = new URLSearchParams(location.search);
    var src = {};
    ['utm_source', 'utm_medium', 'utm_campaign'].forEach(function (k) {
      var v = q.get(k);
      if (v) src[k] = v;
    });
    var ref = document.referrer;
    try {
      if (ref && new URL(ref).origin !== location.origin) src.ref = ref;
    } catch (_) { /* ignore */ }
    if (session) session.setItem(key, JSON.stringify(src));
    return src;
  }

  function widgetURL(botId, chatId, mode) {
    var q = new URLSearchParams();
    q.set('botId', botId);
    q.set('chat-id', chatId);
    q.set('host', location.origin);
    q.set('mode', mode);
    var src = trafficSource();
    Object.keys(src).forEach(function (k) { q.set(k, src[k]); });
    return base + '/iframe?' + q.toString();
  }

  var styleDone = false;
  function addStyle() {
    if (styleDone) return;
    styleDone = true;
    var css =
      '.velto-chat-frame{border:0;width:100%;height:100%;display:block;background:#f6f7fb;color-scheme:light}' +
      '.velto-chat-inline{width:100%;height:100%;min-height:420px;border-radius:16px;overflow:hidden;box-shadow:0 8px 30px rgba(16,24,40,.12)}' +
      '.velto-chat-launcher{position:fixed;right:20px;bottom:20px;z-index:2147483000;width:60px;height:60px;border-radius:50%;border:0;' +
      'background:#2f5bea;color:#fff;cursor:pointer;box-shadow:0 8px 24px rgba(16,24,40,.25);display:grid;place-items:center}' +
      '.velto-chat-launcher:focus-visible{outline:3px solid #9db2f7;outline-offset:2px}' +
      '.velto-chat-panel{position:fixed;right:20px;bottom:92px;z-index:2147483000;width:380px;height:min(620px,calc(100vh - 120px));' +
      'border-radius:16px;overflow:hidden;box-shadow:0 20px 50px rgba(16,24,40,.3);background:#f6f7fb}' +
      '.velto-chat-panel[hidden]{display:none}' +
      // On a phone the open panel fills the screen; the widget's own close
      // button takes over from the launcher, which would cover the send button.
      '@media (max-width:480px){.velto-chat-panel{right:0;bottom:0;width:100vw;height:100%;border-radius:0}' +
      '.velto-chat-launcher[aria-expanded="true"]{display:none}}';
    var el = document.createElement('style');
    el.textContent = css;
    document.head.appendChild(el);
  }

  function frameFor(botId, chatId, mode) {
    var iframe = document.createElement('iframe');
    iframe.className = 'velto-chat-frame';
    iframe.title = 'Chat with us';
    iframe.src = widgetURL(botId, chatId, mode);
    iframe.setAttribute('allow', 'clipboard-write');
    iframe.setAttribute('referrerpolicy', 'strict-origin-when-cross-origin');
    return iframe;
  }

  function mount(opts) {
    opts = opts || {};
    var botId = String(opts.botId || '').trim();
    if (!botId) throw new Error('VeltoChat.mount: botId is required');
    var chatId = opts.chatId || chatIdFor(botId);
    if (opts.chatId && local) local.setItem(chatKey(botId), opts.chatId);
    addStyle();

    var container = typeof opts.container === 'string' ? document.querySelector(opts.container) : opts.container;
    var mode = container ? 'inline' : 'launcher';
    var iframe = frameFor(botId, chatId, mode);
    var panel = null;
    var launcher = null;

    if (container) {
      container.classList.add('velto-chat-inline');
      container.appendChild(iframe);
    } else {
      panel = document.createElement('div');
      panel.className = 'velto-chat-panel';
      panel.hidden = true;
      panel.id = 'velto-chat-panel-' + botId;
      launcher = document.createElement('button');
      launcher.type = 'button';
      launcher.className = 'velto-chat-launcher';
      launcher.setAttribute('aria-label', 'Open chat');
      launcher.setAttribute('aria-expanded', 'false');
      launcher.setAttribute('aria-controls', panel.id);
      launcher.innerHTML =
        '<svg viewBox="0 0 24 24" width="28" height="28" aria-hidden="true"><path fill="currentColor" d="M4 4h16a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H8l-4 4V6a2 2 0 0 1 2-2z"/></svg>';
      var loaded = false;
      launcher.addEventListener('click', function () {
        var open = panel.hidden;
        if (open && !loaded) {
          panel.appendChild(iframe);
          loaded = true;
        }
        panel.hidden = !open;
        launcher.setAttribute('aria-expanded', String(open));
        launcher.setAttribute('aria-label', open ? 'Close chat' : 'Open chat');
        if (open) iframe.focus();
      });
      document.body.appendChild(panel);
      document.body.appendChild(launcher);
    }

    window.addEventListener('message', function (e) {
      if (e.origin !== base || e.source !== iframe.contentWindow || !e.data) return;
      if (e.data.botId !== botId) return;
      if (e.data.type === 'velto-chat:chat-id' && typeof e.data.chatId === 'string' && local) {
        local.setItem(chatKey(botId), e.data.chatId);
      } else if (e.data.type === 'velto-chat:close' && panel) {
        panel.hidden = true;
        launcher.setAttribute('aria-expanded', 'false');
        launcher.setAttribute('aria-label', 'Open chat');
        launcher.focus();
      }
    });
    return { iframe: iframe };
  }

  window.VeltoChat = { mount: mount };

  var auto = script && script.getAttribute('data-bot-id');
  if (auto) {
    var start = function () { mount({ botId: auto, container: script.getAttribute('data-container') || null }); };
    if (document.body) start();
    else document.addEventListener('DOMContentLoaded', start);
  }
})();
