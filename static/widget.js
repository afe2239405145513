// The chat widget inside /iframe: sends the visitor's turns to the chat
// endpoint, reads the answer's event stream from the POST response, and
// renders answers as sanitised Markdown.
(() => {
  'use strict';

  const cfg = JSON.parse(document.getElementById('vc-config').textContent || '{}');
  const botName = typeof cfg.botName === 'string' && cfg.botName.trim() ? cfg.botName : 'Assistant';
  const params = new URLSearchParams(location.search);
  const $ = (id) => document.getElementById(id);
  const log = $('vc-log');
  const form = $('vc-composer');
  const input = $('vc-input');
  const sendBtn = $('vc-send');
  const engagement = $('vc-engagement');
  const engagementText = $('vc-engagement-text');
  const contact = $('vc-contact');
  const contactForm = $('vc-contact-form');
  const notice = $('vc-notice');
  const noticeText = $('vc-notice-text');
  const undoBtn = $('vc-undo');
  const newChatBtn = $('vc-new-chat');
  const DEFAULT_ICON = '/static/images/aibotprofile.svg';
  let avatarSrc = document.querySelector('.vc-avatar')?.getAttribute('src') || DEFAULT_ICON;

  const MESSAGE_URL = '/api/ai-chat/message';
  const TRACK_URL = '/api/ai-chat/track-conversion';
  const MAX_SENT_MESSAGES = 20;
  const GENERIC_ERROR = "Sorry, I couldn't answer just now. Please try again in a moment.";
  const RATE_LIMITED = 429;
  const NOT_FOUND = 404;
  const UNAVAILABLE = 503;
  // Plain "data:" lines the service writes when the model cannot be reached.
  const PLAIN_ERRORS = new Set([
    'AI service is not configured.',
    'Failed to prepare AI request.',
    'Failed to create AI request.',
    'Failed to contact AI service.',
    'AI service error. Please try again.',
    'AI service is temporarily unavailable. Please try again in a moment.',
  ]);

  // ---- storage and ids ---------------------------------------------------

  const storage = (() => {
    try {
      const k = '__vc_probe__';
      window.localStorage.setItem(k, '1');
      window.localStorage.removeItem(k);
      return window.localStorage;
    } catch (_) {
      return null;
    }
  })();
  const storageKey = 'velto-chat:chat-id:' + cfg.botId;

  function newChatId() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    const b = new Uint8Array(16);
    window.crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  // The embedding page (known to Chromium directly, else passed by embed.js).
  const parentOrigin = (() => {
    if (window.parent === window) return '';
    const ancestors = location.ancestorOrigins;
    if (ancestors && ancestors.length) return ancestors[0];
    const host = params.get('host') || '';
    try {
      return host ? new URL(host).origin : '';
    } catch (_) {
      return '';
    }
  })();

  let chatId = cfg.chatId || '';
  if (!chatId) {
    const stored = storage && storage.getItem(storageKey);
    if (stored && window.parent === window) {
      // A direct visit without chat-id: reopen the stored chat with its history.
      const url = new URL(location.href);
      url.searchParams.set('chat-id', stored);
      location.replace(url.toString());
      return;
    }
    chatId = stored || newChatId();
  }
  rememberChatId(chatId);

  function rememberChatId(id) {
    if (storage) storage.setItem(storageKey, id);
    const url = new URL(location.href);
    if (url.searchParams.get('chat-id') !== id) {
      url.searchParams.set('chat-id', id);
      history.replaceState(null, '', url.toString());
    }
    if (parentOrigin) {
      window.parent.postMessage({ type: 'velto-chat:chat-id', botId: String(cfg.botId), chatId: id }, parentOrigin);
    }
  }

  // Where the visitor came from, forwarded by embed.js from the host page.
  function sourceInfo() {
    const info = {};
    const map = { utm_source: 'source', utm_medium: 'medium', utm_campaign: 'campaign', ref: 'referer' };
    for (const [param, key] of Object.entries(map)) {
      const v = params.get(param);
      if (v) info[key] = v;
    }
    return info;
  }

  // ---- rendering ---------------------------------------------------------

  // Text the visitor never sees: the low-quality marker and any reasoning block.
  function visibleText(text) {
    let t = String(text || '');
    t = t.replace(/<thinking>[\s\S]*?(<\/thinking>|$)/g, '');
    t = t.replace(/<lowq>[\s\S]*?(<\/lowq>|$)/gi, '');
    return t.trim();
  }

  // Images load only from this service and the bot's own websites (with the
  // always-allowed hosts; an entry starting with "." stands for every
  // subdomain). An image from anywhere else would be fetched the moment it is
  // shown, so an answer steered by a hostile text could send the conversation
  // away in its address: such images become links the visitor may follow.
  const imageHosts = (Array.isArray(cfg.imageHosts) ? cfg.imageHosts : []).map((h) => String(h).toLowerCase());

  function webAddress(src) {
    try {
      const u = new URL(src, location.href);
      return u.protocol === 'https:' || u.protocol === 'http:' ? u : null;
    } catch (_) {
      return null;
    }
  }

  function imageAllowed(u) {
    if (u.origin === location.origin) return true;
    const host = u.hostname.toLowerCase();
    return imageHosts.some((h) => (h.startsWith('.') ? host.endsWith(h) : host === h));
  }

  // Runs in DOMPurify's detached document, before anything is fetched.
  window.DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName !== 'IMG') return;
    const u = webAddress(node.getAttribute('src') || '');
    if (u && imageAllowed(u)) return;
    const alt = (node.getAttribute('alt') || '').trim();
    const doc = node.ownerDocument;
    let replacement;
    if (u) {
      replacement = doc.createElement('a');
      replacement.setAttribute('href', u.href);
      replacement.setAttribute('data-vc-image', '');
      replacement.textContent = alt || u.href;
    } else {
      replacement = doc.createTextNode(alt);  // data:, blob: and the like: only what it shows
    }
    node.replaceWith(replacement);
  });

  const purifyConfig = {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'option', 'iframe', 'object', 'embed', 'svg', 'math',
      'picture', 'source', 'video', 'audio', 'track'],
    // Other ways to fetch an image: candidates, posters, table backgrounds.
    FORBID_ATTR: ['style', 'class', 'id', 'srcset', 'poster', 'background'],
  };

  function renderMarkdown(el, text) {
    const html = window.marked.parse(visibleText(text), { gfm: true, breaks: true, async: false });
    el.innerHTML = window.DOMPurify.sanitize(html, purifyConfig);
    decorateLinks(el);
  }

  function renderPlain(el, text) {
    el.textContent = text;
  }

  function conversionType(a) {
    const href = (a.getAttribute('href') || '').trim();
    const lower = href.toLowerCase();
    if (lower.startsWith('tel:')) return 'phone_number_clicks';
    if (lower.startsWith('mailto:')) return 'email_address_clicks';
    if (lower.startsWith('whatsapp:')) return 'whatsapp_number_clicks';
    try {
      const u = new URL(href, location.href);
      if (u.hostname === 'wa.me' || u.hostname.endsWith('whatsapp.com')) return 'whatsapp_number_clicks';
      if (u.searchParams.get('book') === '1' || /^book now$/i.test(a.textContent.trim())) return 'booking_button_clicks';
    } catch (_) {
      /* not a URL */
    }
    return '';
  }

  const buttonClass = {
    phone_number_clicks: 'vc-link-btn vc-link-phone',
    email_address_clicks: 'vc-link-btn vc-link-email',
    whatsapp_number_clicks: 'vc-link-btn vc-link-whatsapp',
    booking_button_clicks: 'vc-link-btn vc-link-book',
  };

  function decorateLinks(root) {
    for (const a of root.querySelectorAll('a[href]')) {
      const href = a.getAttribute('href');
      if (href === '#contact-form') {
        a.className = 'vc-link-btn vc-link-form';
        a.setAttribute('role', 'button');
        a.addEventListener('click', (e) => {
          e.preventDefault();
          openContactForm();
        });
        continue;
      }
      const type = conversionType(a);
      if (type) {
        a.className = buttonClass[type];
        a.dataset.conversion = type;
      }
      if (href.startsWith('/') && !href.startsWith('//') && parentOrigin) {
        // Site-relative links (booking) belong to the website around the widget.
        a.href = parentOrigin + href;
        a.target = '_top';
      } else if (/^https?:/i.test(href) || href.startsWith('/')) {
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
      }
    }
  }

  log.addEventListener('click', (e) => {
    const a = e.target.closest && e.target.closest('a[data-conversion]');
    if (a) trackConversion(a.dataset.conversion);
  });

  function trackConversion(type) {
    const body = JSON.stringify({ chatId, conversionType: type });
    const blob = new Blob([body], { type: 'application/json' });
    if (!(navigator.sendBeacon && navigator.sendBeacon(TRACK_URL, blob))) {
      fetch(TRACK_URL, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body, keepalive: true }).catch(() => {});
    }
  }

  function clockTime(d = new Date()) {
    return d.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
  }

  function addMessage(role, { text = '', markdown = false, pending = false } = {}) {
    const row = document.createElement('div');
    row.className = `vc-msg vc-${role}`;
    if (role === 'assistant') {
      const img = document.createElement('img');
      img.className = 'vc-msg-avatar';
      img.src = avatarSrc;
      img.alt = '';
      img.width = 28;
      img.height = 28;
      row.append(img);
    }
    const bubble = document.createElement('div');
    bubble.className = 'vc-bubble';
    // Who speaks, for a screen reader reading the log (the look says it by side).
    const speaker = document.createElement('span');
    speaker.className = 'vc-sr-only';
    speaker.textContent = role === 'user' ? 'You said:' : `${botName} said:`;
    bubble.append(speaker);
    const body = document.createElement('div');
    body.className = 'vc-text';
    bubble.append(body);
    if (pending) {
      body.innerHTML = '<span class="vc-typing" aria-label="Typing"><i></i><i></i><i></i></span>';
    } else if (markdown) {
      renderMarkdown(body, text);
    } else {
      renderPlain(body, text);
    }
    const time = document.createElement('time');
    time.className = 'vc-time';
    time.textContent = pending ? '' : clockTime();  // an answer gets its time when it is done
    bubble.append(time);
    row.append(bubble);
    log.append(row);
    scrollToEnd();
    return { row, body };
  }

  function scrollToEnd(instant = false) {
    log.scrollTo({ top: log.scrollHeight, behavior: instant ? 'instant' : 'smooth' });
  }

  // Follows a growing answer until its first line reaches the top of the
  // log, so a long answer is read from its beginning.
  function keepInView(row) {
    const top = row.getBoundingClientRect().top - log.getBoundingClientRect().top + log.scrollTop - 12;
    log.scrollTo({ top: Math.min(top, log.scrollHeight - log.clientHeight), behavior: 'smooth' });
  }

  // A custom icon that does not load (a moved file, or an address refused as
  // unsafe) gives way to the default one rather than a broken image.
  const headerIcon = document.querySelector('.vc-avatar');
  if (headerIcon && headerIcon.getAttribute('src') !== DEFAULT_ICON && typeof headerIcon.decode === 'function') {
    headerIcon.decode().catch(() => {
      avatarSrc = DEFAULT_ICON;
      for (const img of document.querySelectorAll('.vc-avatar, .vc-msg-avatar')) img.src = DEFAULT_ICON;
    });
  }

  // Stored turns carry the database's "YYYY-MM-DD HH:MM"; shown like the
  // times of new messages, with the day when it is not today.
  function storedTime(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})/.exec(text || '');
    if (!m) return '';
    const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
    if (d.toDateString() === new Date().toDateString()) return clockTime(d);
    return `${d.toLocaleDateString([], { day: 'numeric', month: 'short' })}, ${clockTime(d)}`;
  }

  // ---- conversation held by the widget -----------------------------------

  const messages = [];
  for (const row of document.querySelectorAll('[data-history]')) {
    const raw = row.querySelector('[data-raw]');
    const text = raw.textContent;
    messages.push({ role: row.dataset.role, content: text });
    if (row.dataset.role === 'assistant') renderMarkdown(raw, text);
    const time = row.querySelector('time[datetime]');
    const shown = time && storedTime(time.getAttribute('datetime'));
    if (shown) time.textContent = shown;
  }
  scrollToEnd(true);

  // ---- the event stream --------------------------------------------------

  // Records are "data: ..." blocks ending in a blank line. The canned test
  // stream writes raw Markdown (blank lines included) in one record, so a
  // record ends only where the next "data:" starts or the stream ends.
  // The data of one record, as a standard event-stream client reads it: every
  // "data:" line (one optional blank after the colon), joined with newlines;
  // null for a record with none (a comment or another field).
  function recordPayload(record) {
    let r = record;
    if (r.endsWith('\n\n')) r = r.slice(0, -2);
    const lines = [];
    for (const line of r.split('\n')) {
      if (line.startsWith('data: ')) lines.push(line.slice(6));
      else if (line.startsWith('data:')) lines.push(line.slice(5));
    }
    return lines.length ? lines.join('\n') : null;
  }

  // Handles one record; returns whether it is used up (false: it may still grow).
  function handleRecord(record, final, handlers) {
    const payload = recordPayload(record);
    if (payload === null) return true;
    if (payload.startsWith('{')) {
      try {
        const ev = JSON.parse(payload);
        if (ev && typeof ev.type === 'string') {
          handlers.event(ev);
          return true;
        }
      } catch (_) {
        if (!final) return false;
      }
    }
    handlers.plain(payload);
    return final;
  }

  async function readStream(response, handlers) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (value) buffer += decoder.decode(value, { stream: true });
      if (done) buffer += decoder.decode();
      const records = buffer.split(/\n\n(?=data:|:)/);
      let last = records.pop();
      for (const r of records) handleRecord(r, true, handlers);
      if (done) {
        if (last.trim()) handleRecord(last, true, handlers);
        return;
      }
      // The last record may still grow; show it at once when it looks whole.
      if (last.endsWith('\n\n') && handleRecord(last, false, handlers)) last = '';
      buffer = last;
    }
  }

  // ---- sending -----------------------------------------------------------

  let busy = false;

  function setBusy(on) {
    busy = on;
    sendBtn.disabled = on;
    newChatBtn.disabled = on;
    log.setAttribute('aria-busy', on ? 'true' : 'false');
  }

  function showEngagement(text) {
    engagementText.textContent = text;
    engagement.hidden = !text;
  }

  // The service refused the turn because this visitor sent many in a short
  // time, or is briefly away (`lead` says so): a calm line with the wait it
  // asks for (Retry-After, in seconds or as a date), instead of an error.
  function waitMessage(retryAfter, lead = '') {
    const before = lead ? `${lead} ` : '';
    const v = (retryAfter || '').trim();
    let seconds = /^\d+$/.test(v) ? Number(v) : NaN;
    if (Number.isNaN(seconds) && v) {
      const at = Date.parse(v);
      if (!Number.isNaN(at)) seconds = Math.ceil((at - Date.now()) / 1000);
    }
    if (!(seconds > 0)) return `${before}Please wait a moment, then send your message again.`;
    const about = seconds < 60 ? `${seconds} second${seconds === 1 ? '' : 's'}`
      : `${Math.ceil(seconds / 60)} minute${Math.ceil(seconds / 60) === 1 ? '' : 's'}`;
    return `${before}Please wait a moment (about ${about}), then send your message again.`;
  }

  async function send(text) {
    if (busy) return;
    const content = text.trim();
    if (!content) return;
    forgetUndo();
    addMessage('user', { text: content });
    messages.push({ role: 'user', content });
    setBusy(true);
    const answer = addMessage('assistant', { pending: true });
    let answerText = '';
    let errorText = '';
    let waitText = '';
    let cutNote = null;  // the line under an answer that broke off
    const active = new Map(); // tool -> engagement text
    // kind: 'answer' (Markdown), 'error' or 'wait' (plain text).
    const show = (t, kind = 'answer') => {
      answer.body.classList.toggle('vc-error', kind === 'error');
      if (kind === 'answer') renderMarkdown(answer.body, t);
      else renderPlain(answer.body, t);
      keepInView(answer.row);
    };
    const body = {
      botId: String(cfg.botId),
      chatId,
      messages: messages.slice(-MAX_SENT_MESSAGES).map((m) => ({ role: m.role, content: m.content })),
      sourceInfo: sourceInfo(),
    };
    try {
      const response = await fetch(MESSAGE_URL, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
        body: JSON.stringify(body),
      });
      const type = response.headers.get('Content-Type') || '';
      if (response.status === RATE_LIMITED) {
        waitText = waitMessage(response.headers.get('Retry-After'));
      } else if (response.status === UNAVAILABLE) {
        // The service is briefly away: the same calm line, nothing was recorded.
        waitText = waitMessage(response.headers.get('Retry-After'), 'The chat is taking a short break.');
      } else if (response.status === NOT_FOUND) {
        // The bot is gone or switched off; nothing the visitor did.
        waitText = 'This chat is not available right now. Please reach the website’s team another way.';
      } else if (!response.ok || !type.startsWith('text/event-stream')) {
        const reason = (await response.text()).trim();
        errorText = response.status === 403 ? 'This chat is not available on this website.' : reason && response.status < 500 ? reason : GENERIC_ERROR;
      } else {
        await readStream(response, {
          event(ev) {
            const message = typeof ev.message === 'string' ? ev.message : '';
            const tool = typeof ev.tool === 'string' ? ev.tool : '';
            if (ev.type === 'engagement') {
              // Several tools may run at once: show the latest still running.
              active.delete(tool);
              active.set(tool, message || 'Working on it…');
              showEngagement([...active.values()].pop());
            } else if (ev.type === 'tool_result') {
              if (tool && tool !== 'thinking') active.delete(tool);
              else active.clear();
              showEngagement(active.size ? [...active.values()].pop() : '');
            } else if (ev.type === 'ai_response') {
              active.clear();
              showEngagement('');
              answerText = message;
              errorText = '';
              show(answerText);
            } else if (ev.type === 'interrupted') {
              // The answer above broke off: it stays, with a quiet line under
              // it, not an error.
              active.clear();
              showEngagement('');
              if (!cutNote) {
                cutNote = document.createElement('p');
                cutNote.className = 'vc-cut-note';
                answer.body.after(cutNote);
              }
              cutNote.textContent = message || 'The answer was cut short.';
              keepInView(answer.row);
            }
          },
          plain(text) {
            showEngagement('');
            if (PLAIN_ERRORS.has(text.trim())) {
              errorText = text.trim();
              show(errorText, 'error');
            } else {
              answerText = text;
              errorText = '';
              show(answerText);
            }
          },
        });
      }
    } catch (err) {
      errorText = GENERIC_ERROR;
    }
    showEngagement('');
    if (waitText) {
      // Nothing was answered or recorded; the visitor's turn goes along with the next one.
      show(waitText, 'wait');
    } else {
      if (!visibleText(answerText) && !errorText) errorText = GENERIC_ERROR;
      if (errorText && !visibleText(answerText)) show(errorText, 'error');
      else messages.push({ role: 'assistant', content: visibleText(answerText) });
    }
    answer.row.querySelector('.vc-time').textContent = clockTime();
    keepInView(answer.row);  // the time made the bubble taller
    setBusy(false);
  }

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (busy) return;
    const text = input.value;
    if (!text.trim()) {
      input.focus();
      return;
    }
    input.value = '';
    autoGrow();
    send(text);
  });

  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      form.requestSubmit();
    }
  });

  function autoGrow() {
    input.style.height = 'auto';
    input.style.height = Math.min(input.scrollHeight, 140) + 'px';
  }
  input.addEventListener('input', autoGrow);

  // ---- new chat, close ---------------------------------------------------

  // A new chat clears the window at once and offers to bring the earlier
  // conversation back until the first message of the new one is sent.
  let undo = null; // { chatId, messages, rows }

  function showNotice(text, canUndo) {
    noticeText.textContent = text;
    undoBtn.hidden = !canUndo;
    notice.classList.toggle('vc-quiet', !text);
  }

  function forgetUndo() {
    undo = null;
    showNotice('', false);
  }

  newChatBtn.addEventListener('click', () => {
    if (busy) return;
    const rows = [...log.querySelectorAll('.vc-msg:not(.vc-greeting)')];
    if (rows.length) undo = { chatId, messages: messages.slice(), rows };
    chatId = newChatId();
    rememberChatId(chatId);
    messages.length = 0;
    for (const row of rows) row.remove();
    showNotice('New chat started.', Boolean(undo));
    input.focus();
  });

  undoBtn.addEventListener('click', () => {
    if (!undo || busy) return;
    chatId = undo.chatId;
    rememberChatId(chatId);
    messages.splice(0, messages.length, ...undo.messages);
    log.append(...undo.rows);
    forgetUndo();
    scrollToEnd(true);
    input.focus();
  });

  const closeBtn = $('vc-close');
  if (parentOrigin && params.get('mode') === 'launcher') {
    closeBtn.hidden = false;
    closeBtn.addEventListener('click', () => window.parent.postMessage({ type: 'velto-chat:close', botId: String(cfg.botId) }, parentOrigin));
  }

  // ---- contact form ------------------------------------------------------

  // Each field's error sits under it and is its description; all are shown
  // at once, and focus goes to the first field to mend.
  function setFieldError(name, text) {
    const el = contactForm.elements[name];
    const note = $(`vc-c-${name}-error`);
    note.textContent = text;
    note.hidden = !text;
    if (text) {
      el.setAttribute('aria-invalid', 'true');
      el.setAttribute('aria-describedby', note.id);
    } else {
      el.removeAttribute('aria-invalid');
      el.removeAttribute('aria-describedby');
    }
  }
  const checkedFields = ['name', 'email', 'message'];

  function openContactForm() {
    for (const n of checkedFields) setFieldError(n, '');
    if (typeof contact.showModal === 'function') contact.showModal();
    else contact.setAttribute('open', '');
    $('vc-c-name').focus();
  }

  $('vc-contact-cancel').addEventListener('click', () => contact.close());

  contactForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const field = (n) => contactForm.elements[n].value.trim();
    const name = field('name');
    const email = field('email');
    const phone = field('phone');
    const message = field('message');
    const emailOk = /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email);
    const problems = {
      name: name ? '' : 'Please enter your name.',
      email: emailOk ? '' : 'Please enter a valid e-mail address.',
      message: message ? '' : 'Please enter a message.',
    };
    for (const n of checkedFields) setFieldError(n, problems[n]);
    const first = checkedFields.find((n) => problems[n]);
    if (first) {
      contactForm.elements[first].focus();
      return;
    }
    contact.close();
    contactForm.reset();
    const lines = ['Contact Form Submission', `Name: ${name}`, `Email: ${email}`];
    if (phone) lines.push(`Phone: ${phone}`);
    lines.push(`Message: ${message}`);
    send(lines.join('\n'));
  });

  if (window.parent === window) {
    document.body.classList.add('vc-standalone');
    input.focus();
  }
})();
