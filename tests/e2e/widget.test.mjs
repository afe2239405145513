// Browser test of the chat widget: a visitor on the test page chats with a
// bot of the real service (Gemini stand-in behind it), reloads, clicks a
// contact link, and hostile texts stay inert. Started by tests/e2e/run,
// which provides VELTO_E2E_BASE, VELTO_E2E_OUT, CHROMIUM and the DB_* values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BASE = process.env.VELTO_E2E_BASE;
const OUT = process.env.VELTO_E2E_OUT || '.';
const BOT = '9101';
const MARKUP_BOT = '9102';
const TIMEOUT = 15000;

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
});

function sql(query) {
  return execFileSync('mariadb', ['--no-defaults', '-N', '-B', '-h', process.env.DB_HOST, '-P', process.env.DB_PORT,
    '-u', process.env.DB_USER, process.env.DB_NAME, '-e', query], {
    env: { ...process.env, MYSQL_PWD: process.env.DB_PASSWORD },
    encoding: 'utf8',
  }).trim();
}

function quote(s) {
  return "'" + String(s).replace(/\\/g, '\\\\').replace(/'/g, "\\'") + "'";
}

// Stores one turn directly, as the chat endpoint would have.
function storeTurn(botId, chatId, role, message, created) {
  sql(`INSERT INTO aiChatBotLogs (chatBotId, chatId, role, message, created, systemId, testMode, deleted, updated)
       VALUES (${Number(botId)}, ${quote(chatId)}, ${quote(role)}, ${quote(message)}, ${created}, 'vorlin', 1, 0, ${created})`);
}

async function newPage(viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => d.dismiss());
  return { context, page, errors };
}

// Opens the widget page directly. In production a request without Referer
// or Origin (a bare "host:port" origin text) is refused, so the visit names
// the service's own page as its referrer.
function openWidget(page, query) {
  return page.goto(`${BASE}/iframe?${query}`, { referer: `${BASE}/` });
}

async function pwned(frame) {
  return frame.evaluate(() => window.__pwned);
}

test('a visitor chats on the test page, sees the answer stream in and finds it again after a reload', async () => {
  const { context, page, errors } = await newPage();
  await page.goto(`${BASE}/testbot?botId=${BOT}`);
  const frameEl = page.locator('iframe.velto-chat-frame');
  await frameEl.waitFor({ timeout: TIMEOUT });
  const frame = page.frameLocator('iframe.velto-chat-frame');

  // Greeting with both placeholders filled in.
  await assert.doesNotReject(
    frame.locator('.vc-greeting').getByText('Welcome to Seaside Stay Ltd! I am Seaside Stay, ask me anything.').waitFor({ timeout: TIMEOUT }),
  );

  await frame.getByLabel('Message Seaside Stay').fill('Which rooms do you have?');
  await frame.getByLabel('Message Seaside Stay').press('Enter');
  await frame.locator('.vc-user .vc-text', { hasText: 'Which rooms do you have?' }).waitFor({ timeout: TIMEOUT });

  // The engagement line appears while the model is thinking, then vanishes.
  const engagement = frame.locator('#vc-engagement');
  await engagement.waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.match(await engagement.innerText(), /Thinking/);

  // The answer grows: sample its length while it streams.
  const answer = frame.locator('.vc-assistant:not(.vc-greeting) .vc-text').last();
  const lengths = new Set();
  const deadline = Date.now() + TIMEOUT;
  while (Date.now() < deadline) {
    const text = await answer.innerText().catch(() => '');
    if (!text.includes('Typing')) lengths.add(text.length);
    if (text.includes('availability for you')) break;
    await page.waitForTimeout(60);
  }
  assert.ok(lengths.size >= 3, `the answer should grow in steps, saw lengths ${[...lengths].join(', ')}`);
  await engagement.waitFor({ state: 'hidden', timeout: TIMEOUT });

  // Rendered from Markdown: heading, table, emphasis and a link opening elsewhere.
  await answer.locator('h2', { hasText: 'Rooms and rates' }).waitFor({ timeout: TIMEOUT });
  assert.equal(await answer.locator('table tr').count(), 4);
  assert.equal(await answer.locator('strong', { hasText: 'Breakfast' }).count(), 1);
  const link = answer.locator('a', { hasText: 'our website' });
  assert.equal(await link.getAttribute('href'), 'https://example.com/rooms');
  assert.equal(await link.getAttribute('target'), '_blank');
  await page.screenshot({ path: path.join(OUT, 'chat.png'), fullPage: true });

  // The turn is stored under the chat id the test page keeps for this bot.
  const chatId = await page.evaluate((bot) => localStorage.getItem('velto-chat:chat-id:' + bot), BOT);
  assert.match(chatId, /^[0-9a-f-]{36}$/);
  await page.waitForTimeout(300);
  assert.equal(sql(`SELECT COUNT(*) FROM aiChatBotLogs WHERE chatId=${quote(chatId)} AND chatBotId=${BOT}`), '2');

  // Reload: the history comes back through chat-id, the answer still as Markdown.
  await page.reload();
  const again = page.frameLocator('iframe.velto-chat-frame');
  await again.locator('[data-history].vc-user', { hasText: 'Which rooms do you have?' }).waitFor({ timeout: TIMEOUT });
  await again.locator('[data-history].vc-assistant h2', { hasText: 'Rooms and rates' }).waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('iframe.velto-chat-frame').evaluate((f) => new URL(f.src).searchParams.get('chat-id')), chatId);
  await page.screenshot({ path: path.join(OUT, 'chat-reloaded.png'), fullPage: true });

  assert.deepEqual(errors, []);
  await context.close();
});

test('contact and booking links in an answer: counted clicks, booking on the website, the contact form as the next turn', async () => {
  const chatId = 'e2e-links-' + randomUUID();
  const now = Math.floor(Date.now() / 1000);
  storeTurn(BOT, chatId, 'user', 'How can I reach you?', now - 60);
  storeTurn(BOT, chatId, 'assistant',
    'Call us: [Phone Us](tel:+27215550100) or [WhatsApp Us](https://wa.me/27825550100)\n\n' +
    '[Book Now](/?book=1&checkin=2025-05-01&checkout=2025-05-02&bbid=77)\n\n[Send us a Form](#contact-form)', now - 59);
  const { context, page, errors } = await newPage();
  let sent = null;
  await page.route('**/api/ai-chat/message', (route) => {
    sent = JSON.parse(route.request().postData());
    return route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/event-stream' },
      body: 'data: {"type":"ai_response","message":"Thanks, we will be in touch."}\n\n',
    });
  });
  // On the test page, as a website shows the widget (chat-id handed through).
  await page.goto(`${BASE}/testbot?botId=${BOT}&chat-id=${chatId}&utm_source=news&utm_campaign=spring`);
  const frame = page.frameLocator('iframe.velto-chat-frame');
  const phone = frame.locator('a.vc-link-phone', { hasText: 'Phone Us' });
  await phone.waitFor({ timeout: TIMEOUT });
  assert.equal(await frame.locator('a.vc-link-whatsapp').count(), 1);

  // Keep the browser from handing tel: to the system.
  await phone.evaluate((a) => a.addEventListener('click', (e) => e.preventDefault()));
  await phone.click();
  let clicks = '';
  for (let i = 0; i < 50 && clicks !== '1'; i++) {
    await page.waitForTimeout(100);
    clicks = sql(`SELECT COALESCE(SUM(phone_number_clicks), 0) FROM aiChatBotConversions WHERE chatId=${quote(chatId)}`);
  }
  assert.equal(clicks, '1');

  // The booking link points into the website around the widget.
  const book = frame.locator('a.vc-link-book', { hasText: 'Book Now' });
  assert.equal(await book.getAttribute('href'), `${BASE}/?book=1&checkin=2025-05-01&checkout=2025-05-02&bbid=77`);
  assert.equal(await book.getAttribute('target'), '_top');

  // The form link opens the contact form; its submission is the next turn.
  await frame.locator('a.vc-link-form', { hasText: 'Send us a Form' }).click();
  const dialog = frame.locator('#vc-contact');
  await dialog.waitFor({ state: 'visible', timeout: TIMEOUT });
  await dialog.getByLabel('Name').fill('Ada Lovelace');
  await dialog.getByLabel('E-mail').fill('ada@example.com');
  await dialog.getByLabel('Message').fill('Please call me back.');
  await dialog.getByRole('button', { name: 'Send' }).click();
  await dialog.waitFor({ state: 'hidden', timeout: TIMEOUT });
  await frame.locator('.vc-assistant .vc-text', { hasText: 'Thanks, we will be in touch.' }).waitFor({ timeout: TIMEOUT });
  assert.ok(sent, 'the form went out as a chat turn');
  assert.equal(sent.botId, BOT);
  assert.equal(sent.chatId, chatId);
  assert.equal(sent.messages.at(-1).role, 'user');
  assert.equal(sent.messages.at(-1).content,
    'Contact Form Submission\nName: Ada Lovelace\nEmail: ada@example.com\nMessage: Please call me back.');
  assert.equal(sent.messages.length, 3);
  assert.deepEqual(sent.sourceInfo, { source: 'news', campaign: 'spring' });
  assert.equal(sql(`SELECT COALESCE(SUM(form_submit), 0) FROM aiChatBotConversions WHERE chatId=${quote(chatId)}`), '0');
  assert.deepEqual(errors, []);
  await context.close();
});

test('markup in stored answers, streamed answers and bot texts never runs', async () => {
  const chatId = 'e2e-xss-' + randomUUID();
  const now = Math.floor(Date.now() / 1000);
  storeTurn(BOT, chatId, 'user', '<img src=x onerror="window.__pwned=\'user\'">', now - 60);
  storeTurn(BOT, chatId, 'assistant',
    'Look <img src=x onerror="window.__pwned=\'img\'"> and [click me](javascript:window.__pwned=\'link\') ' +
    '<script>window.__pwned="script"</script> <lowq>hidden reason</lowq>', now - 59);
  const { context, page, errors } = await newPage();

  // A streamed answer with markup, including the plain-text framing of the canned stream
  // (one "data:" line per line).
  await page.route('**/api/ai-chat/message', (route) => route.fulfill({
    status: 200,
    headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' },
    body:
      'data: {"type":"engagement","tool":"qdrant_products","message":"Searching our products..."}\n\n' +
      'data: {"type":"tool_result","tool":"qdrant_products","message":""}\n\n' +
      'data: {"type":"ai_response","message":"**Hi** <img src=x onerror=\\"window.__pwned=\'stream\'\\">"}\n\n' +
      'data: # Plain\ndata: \ndata: <script>window.__pwned="plain"</script>\ndata: \n' +
      'data: [x](javascript:window.__pwned=\'plain-link\')\n\n',
  }));

  await openWidget(page, `botId=${BOT}&chat-id=${chatId}`);
  const stored = page.locator('[data-history].vc-assistant .vc-text');
  await stored.locator('a', { hasText: 'click me' }).waitFor({ timeout: TIMEOUT });
  assert.equal(await stored.locator('img[onerror]').count(), 0);
  assert.equal(await stored.locator('script').count(), 0);
  assert.doesNotMatch((await stored.locator('a', { hasText: 'click me' }).getAttribute('href')) || '', /javascript:/i);
  assert.doesNotMatch(await stored.innerText(), /hidden reason/);
  await stored.locator('a', { hasText: 'click me' }).click();
  assert.match(await page.locator('[data-history].vc-user .vc-text').innerText(), /<img src=x/);

  await page.getByLabel('Message Seaside Stay').fill('hello');
  await page.getByRole('button', { name: 'Send message' }).click();
  const streamed = page.locator('.vc-assistant:not(.vc-greeting):not([data-history]) .vc-text').last();
  await streamed.locator('h1', { hasText: 'Plain' }).waitFor({ timeout: TIMEOUT });
  assert.equal(await streamed.locator('script').count(), 0);
  assert.doesNotMatch((await streamed.locator('a').first().getAttribute('href')) || '', /javascript:/i);
  await page.waitForTimeout(300);
  assert.equal(await pwned(page.mainFrame()), undefined);

  // A bot whose name, greeting and icon hold markup shows them as text.
  await openWidget(page, `botId=${MARKUP_BOT}`);
  const name = page.locator('h1.vc-name');
  await name.waitFor({ timeout: TIMEOUT });
  assert.equal(await name.innerText(), '<b>Bold</b> & <script>window.__pwned="name"</script>');
  assert.match(await page.locator('.vc-greeting').innerText(), /Hi <img src=x onerror=/);
  // The icon address is refused where it stands (the page writes #ZgotmplZ),
  // and the widget shows the default icon instead of a broken image.
  await page.waitForFunction(() => [...document.querySelectorAll('.vc-avatar, .vc-msg-avatar')]
    .every((img) => img.getAttribute('src') === '/static/images/aibotprofile.svg'), null, { timeout: TIMEOUT });
  assert.equal(await page.locator('.vc-powered').count(), 0);
  await page.waitForTimeout(300);
  assert.equal(await pwned(page.mainFrame()), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the test page and the widget fit a 360 px wide screen without horizontal scrolling', async () => {
  const { context, page, errors } = await newPage({ width: 360, height: 740 });
  await page.goto(`${BASE}/testbot?botId=${BOT}`);
  await page.frameLocator('iframe.velto-chat-frame').locator('.vc-greeting').waitFor({ timeout: TIMEOUT });
  const overflow = (p) => p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(await overflow(page), 0);
  const frame = page.frames().find((f) => f.url().includes('/iframe?'));
  assert.equal(await overflow(frame), 0);
  await openWidget(page, `botId=${BOT}&chat-id=e2e-narrow-${randomUUID()}`);
  await page.locator('.vc-greeting').waitFor({ timeout: TIMEOUT });
  assert.equal(await overflow(page), 0);
  await page.screenshot({ path: path.join(OUT, 'narrow.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('embed.js on another website: the launcher opens the widget, which keeps its chat id and source there', async () => {
  // A website of its own (another port, reached as localhost, always allowed)
  // embedding the service at 127.0.0.1.
  const shop = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><html><head><title>Shop</title></head><body><h1>Shop</h1>
             <script src="${BASE}/static/embed.js" data-bot-id="${BOT}" async></script></body></html>`);
  });
  await new Promise((resolve) => shop.listen(0, '127.0.0.1', resolve));
  shop.unref();  // never keeps the test process alive
  const site = `http://localhost:${shop.address().port}`;
  const { context, page, errors } = await newPage();
  await page.goto(`${site}/shop/index.html?utm_source=mail&utm_medium=email`);
  const launcher = page.getByRole('button', { name: 'Open chat' });
  await launcher.click();
  const iframe = page.locator('iframe.velto-chat-frame');
  await iframe.waitFor({ timeout: TIMEOUT });
  const src = new URL(await iframe.getAttribute('src'));
  assert.equal(src.origin, BASE);
  assert.equal(src.searchParams.get('utm_source'), 'mail');
  assert.equal(src.searchParams.get('utm_medium'), 'email');
  assert.equal(src.searchParams.get('host'), site);
  const stored = await page.evaluate((bot) => localStorage.getItem('velto-chat:chat-id:' + bot), BOT);
  assert.equal(src.searchParams.get('chat-id'), stored);

  const frame = page.frameLocator('iframe.velto-chat-frame');
  await frame.locator('.vc-greeting').waitFor({ timeout: TIMEOUT });
  // A new chat in the widget becomes the site's chat id for this bot.
  await frame.getByRole('button', { name: 'Start a new chat' }).click();
  let now = stored;
  for (let i = 0; i < 30 && now === stored; i++) {
    await page.waitForTimeout(50);
    now = await page.evaluate((bot) => localStorage.getItem('velto-chat:chat-id:' + bot), BOT);
  }
  assert.notEqual(now, stored);
  assert.match(now, /^[0-9a-f-]{36}$/);
  // The widget's close button hands focus back to the launcher.
  await frame.getByRole('button', { name: 'Close chat' }).click();
  await page.locator('.velto-chat-panel').waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.equal(await page.getByRole('button', { name: 'Open chat' }).count(), 1);
  assert.deepEqual(errors, []);
  await context.close();
  shop.close();
});

// ---------------------------------------------------------------------------
// Accessibility, scrolling, new chat, the unknown bot, images, busy service

// Colour helpers for the page: WCAG contrast of computed colours, translucent
// colours laid over the backgrounds they are drawn on.
const COLOUR_KIT = `window.__colour = (() => {
  const parse = (s) => {
    const m = /rgba?\\(([^)]*)\\)/.exec(s || '');
    if (!m) return null;
    const p = m[1].split(/[\\s,\\/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (fg, bg) => [0, 1, 2].map((i) => fg[i] * fg[3] + bg[i] * (1 - fg[3])).concat(1);
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c[3] > 0) {
        layers.push(c);
        if (c[3] === 1) break;
      }
    }
    let bg = [255, 255, 255, 1];
    for (const c of layers.reverse()) bg = over(c, bg);
    return bg;
  };
  const lum = (c) => {
    const l = c.slice(0, 3).map((v) => (v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
  };
  const ratio = (a, b) => {
    const x = lum(a), y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  // The outermost ring a focused element draws (outline, else the widest
  // box-shadow), against what is around the element.
  const ring = (el) => {
    const cs = getComputedStyle(el);
    const around = background(el.parentElement);
    if (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0) {
      return ratio(over(parse(cs.outlineColor), around), around);
    }
    const shadows = (cs.boxShadow || '').split(/,(?![^(]*\\))/).filter((s) => s.trim() && s.trim() !== 'none');
    let widest = null, spread = -1;
    for (const s of shadows) {
      if (/inset/.test(s)) continue;
      const lengths = s.replace(/rgba?\\([^)]*\\)/, '').match(/-?[\\d.]+px/g) || [];
      const sp = parseFloat(lengths[3] || '0');
      if (sp > spread) { spread = sp; widest = parse(s); }
    }
    return widest ? ratio(over(widest, around), around) : 0;
  };
  return { text: (el) => { const bg = background(el); return ratio(over(parse(getComputedStyle(el).color), bg), bg); }, ring };
})();`;

// Stores a bot of its own for one test (the account of bots.sql).
function storeBot(id, name, allowedWebsites) {
  sql(`REPLACE INTO aiChatBots (chatBotId, accountsId, botKey, name, agentName, greetingsMessage, systemMessage,
         customIcon, disablePoweredBy, useEmojis, language, status, allowedWebsites, email, contactNumber,
         whatsappNumber, linkedNightsbridgeBBID, companyInformation, formEmail, hideContactInformation,
         deleted, created, updated)
       VALUES (${Number(id)}, 9100, ${quote('e2e-key-' + id)}, ${quote(name)}, ${quote(name)}, '', '', NULL, 0, 0,
         'English', 'active', ${quote(allowedWebsites)}, '', '', '', '', '', '', 0, 0, UNIX_TIMESTAMP(), UNIX_TIMESTAMP())`);
}

// A stored conversation long enough to scroll.
function storeChat(botId, prefix, turns = 6) {
  const chatId = prefix + randomUUID();
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < turns; i++) {
    storeTurn(botId, chatId, i % 2 ? 'assistant' : 'user', i % 2 ? `Answer ${i}: **yes**, we can help with that.` : `Question ${i}?`,
      now - 600 + i);
  }
  return chatId;
}

// Answers every chat post with one ai_response event per text, in turn (the
// last text again once they run out); returns the posted bodies.
async function answerWith(page, ...texts) {
  const sent = [];
  await page.route('**/api/ai-chat/message', (route) => {
    sent.push(JSON.parse(route.request().postData()));
    const message = texts[Math.min(sent.length, texts.length) - 1];
    return route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/event-stream' },
      body: `data: ${JSON.stringify({ type: 'ai_response', message })}\n\n`,
    });
  });
  return sent;
}

async function sendAndWait(page, text) {
  const before = await page.locator('.vc-msg').count();
  await page.locator('#vc-input').fill(text);
  await page.locator('#vc-input').press('Enter');
  await page.waitForFunction((n) => document.querySelectorAll('.vc-msg').length >= n + 2 &&
    !document.getElementById('vc-send').disabled &&
    document.querySelector('.vc-msg:last-child .vc-time')?.textContent !== '', before, { timeout: TIMEOUT });
}

test('the widget passes the audit: small text contrast, one main landmark holding the chat, a visible focus ring', async () => {
  const chatId = storeChat(BOT, 'e2e-a11y-', 2);
  const { context, page, errors } = await newPage({ width: 400, height: 700 });
  await openWidget(page, `botId=${BOT}&chat-id=${chatId}`);
  await page.locator('[data-history].vc-user .vc-time').waitFor({ timeout: TIMEOUT });
  await page.addScriptTag({ content: COLOUR_KIT });

  // Text contrast, 4.5:1 for text this small.
  const small = ['.vc-user .vc-time', '[data-history].vc-assistant .vc-time', '.vc-status', '.vc-powered', '.vc-powered a'];
  for (const selector of small) {
    const ratio = await page.locator(selector).first().evaluate((el) => window.__colour.text(el));
    assert.ok(ratio >= 4.5, `${selector}: contrast ${ratio.toFixed(2)}:1, needs 4.5:1`);
  }

  // Landmarks: one main landmark (not turned into something else), the log
  // keeps its role, and no visible content outside the landmarks.
  const marks = await page.evaluate(() => {
    const landmark = 'main:not([role]), [role="main"], header:not([role]), footer:not([role]), [role="banner"], ' +
      '[role="contentinfo"], nav, aside, dialog';
    const outside = [...document.body.querySelectorAll('*')]
      .filter((el) => (el.children.length === 0 || el.matches('button, textarea, input, a')) &&
        el.getClientRects().length > 0 && !['SCRIPT', 'svg', 'path'].includes(el.tagName) && !el.closest(landmark))
      .map((el) => el.id || el.className || el.tagName);
    return {
      mains: document.querySelectorAll('main:not([role]), [role="main"]').length,
      overridden: [...document.querySelectorAll('main[role], header[role], footer[role]')].map((el) => `${el.tagName}[role=${el.getAttribute('role')}]`),
      log: [document.getElementById('vc-log').tagName, document.getElementById('vc-log').getAttribute('role')],
      outside,
    };
  });
  assert.equal(marks.mains, 1);
  assert.deepEqual(marks.overridden, []);
  assert.deepEqual(marks.outside, []);
  assert.equal(marks.log[1], 'log');
  assert.notEqual(marks.log[0], 'MAIN');

  // The focus ring, reached by keyboard, 3:1 against what is around it.
  for (const selector of ['#vc-new-chat', '#vc-log', '#vc-input', '#vc-send', '.vc-powered a']) {
    if (selector === '#vc-send') await page.locator('#vc-input').fill('x');  // an enabled button
    let found = false;
    for (let i = 0; i < 40 && !found; i++) {
      await page.keyboard.press('Tab');
      found = await page.evaluate((s) => document.activeElement?.matches(s), selector);
    }
    assert.ok(found, `${selector} is reached by Tab`);
    const ratio = await page.locator(selector).evaluate((el) => window.__colour.ring(el));
    assert.ok(ratio >= 3, `${selector}: focus ring contrast ${ratio.toFixed(2)}:1, needs 3:1`);
  }
  await page.screenshot({ path: path.join(OUT, 'focus.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('after an answer the visitor sees it: the end of a short one, the start of a long one', async () => {
  const chatId = storeChat(BOT, 'e2e-scroll-', 8);
  const { context, page, errors } = await newPage({ width: 400, height: 560 });
  const long = Array.from({ length: 40 }, (_, i) => `${i + 1}. A long line of the answer.`).join('\n');
  await answerWith(page, 'Yes, we have a room with a sea view.', long);
  await openWidget(page, `botId=${BOT}&chat-id=${chatId}`);
  await page.locator('[data-history]').last().waitFor({ timeout: TIMEOUT });

  // Where the last bubble sits in the log, once smooth scrolling has settled.
  const place = async () => {
    let prev = null;
    for (let i = 0; i < 40; i++) {
      const now = await page.evaluate(() => {
        const log = document.getElementById('vc-log').getBoundingClientRect();
        const bubble = [...document.querySelectorAll('.vc-msg')].pop().querySelector('.vc-bubble').getBoundingClientRect();
        return { top: bubble.top - log.top, below: bubble.bottom - log.bottom, scroll: document.getElementById('vc-log').scrollTop };
      });
      if (prev && prev.scroll === now.scroll) return now;
      prev = now;
      await page.waitForTimeout(100);
    }
    return prev;
  };

  await sendAndWait(page, 'Any rooms with a view?');
  const short = await place();
  assert.ok(short.below <= 0, `the short answer ends ${short.below.toFixed(1)} px below the visible edge`);

  await sendAndWait(page, 'Tell me everything.');
  const longPlace = await place();
  assert.ok(longPlace.top >= 0 && longPlace.top < 40, `the long answer starts at ${longPlace.top.toFixed(1)} px`);
  assert.ok(longPlace.below > 0, 'a long answer is not scrolled past its beginning');
  assert.deepEqual(errors, []);
  await context.close();
});

test('new chat says what it does and can be undone until the next message', async () => {
  const chatId = storeChat(BOT, 'e2e-new-', 4);
  const { context, page, errors } = await newPage({ width: 360, height: 640 });
  await answerWith(page, 'Hello again.');
  await openWidget(page, `botId=${BOT}&chat-id=${chatId}`);
  await page.locator('[data-history]').last().waitFor({ timeout: TIMEOUT });
  const storedId = () => page.evaluate((bot) => localStorage.getItem('velto-chat:chat-id:' + bot), BOT);
  const rows = () => page.locator('.vc-msg:not(.vc-greeting)').count();

  const button = page.getByRole('button', { name: 'Start a new chat' });
  assert.match(await button.innerText(), /new chat/i, 'the button carries a visible label');
  await button.click();
  assert.equal(await rows(), 0);
  const fresh = await storedId();
  assert.notEqual(fresh, chatId);
  assert.equal(new URL(page.url()).searchParams.get('chat-id'), fresh);

  // Undo brings the conversation and its chat id back.
  const undo = page.getByRole('button', { name: 'Undo' });
  await undo.waitFor({ timeout: TIMEOUT });
  assert.match(await page.locator('#vc-notice').innerText(), /new chat/i);
  await undo.click();
  assert.equal(await rows(), 4);
  assert.equal(await storedId(), chatId);
  assert.equal(new URL(page.url()).searchParams.get('chat-id'), chatId);
  assert.equal(await page.locator('#vc-notice').isVisible(), false);
  await page.screenshot({ path: path.join(OUT, 'new-chat.png') });

  // Once the new chat has a message, the old one is not brought back.
  await button.click();
  await undo.waitFor({ timeout: TIMEOUT });
  await sendAndWait(page, 'Hi');
  assert.equal(await page.locator('#vc-notice').isVisible(), false);
  assert.equal(await rows(), 2);
  assert.notEqual(await storedId(), chatId);
  assert.deepEqual(errors, []);
  await context.close();
});

test('an unknown bot gets a calm page in the widget style, still a 404 saying the bot is not found', async () => {
  const { context, page, errors } = await newPage({ width: 400, height: 600 });
  const response = await openWidget(page, 'botId=987654321');
  assert.equal(response.status(), 404);
  assert.match(response.headers()['content-type'], /^text\/html/);
  assert.match(await page.locator('h1').innerText(), /Bot not found/);
  const look = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    font: getComputedStyle(document.body).fontFamily,
    background: getComputedStyle(document.body).backgroundColor,
  }));
  assert.equal(look.lang, 'en');
  assert.ok(look.title.trim());
  assert.doesNotMatch(look.font, /^monospace/);
  assert.equal(look.background, 'rgb(246, 247, 251)');
  await page.addScriptTag({ content: COLOUR_KIT });
  for (const el of await page.locator('h1, p').all()) {
    const ratio = await el.evaluate((e) => window.__colour.text(e));
    assert.ok(ratio >= 4.5, `contrast ${ratio.toFixed(2)}:1`);
  }
  await page.screenshot({ path: path.join(OUT, 'unknown-bot.png') });

  // Inside a website, as the embed shows it.
  await page.goto(`${BASE}/testbot?botId=987654321`);
  await page.frameLocator('iframe.velto-chat-frame').locator('h1', { hasText: 'Bot not found' }).waitFor({ timeout: TIMEOUT });
  assert.deepEqual(errors, []);
  await context.close();
});

test("images in answers load only from the bot's own websites and the service; others become links", async () => {
  const PICTURE_BOT = '9103';
  storeBot(PICTURE_BOT, 'Picture Bot', '["localhost", "127.0.0.1", " HTTPS://Pics.Shop.Example/ "]');
  const chatId = 'e2e-img-' + randomUUID();
  const now = Math.floor(Date.now() / 1000);
  storeTurn(PICTURE_BOT, chatId, 'user', 'Show me the room', now - 60);
  storeTurn(PICTURE_BOT, chatId, 'assistant', [
    '![Listed site](https://pics.shop.example/room.png)',
    '![Its www twin](https://www.pics.shop.example/twin.png)',
    '![Home domain](https://cdn.velto.chat/logo.png)',
    '![The service](/static/images/aibotprofile.svg)',
    '![Room photo](https://evil.example/leak.png?chat=secret)',
    '![](http://evil.example:8080/no-alt.png)',
    '![Relative to scheme](//evil.example/proto.png)',
    '![Subdomain](https://eu.pics.shop.example/sub.png)',
    '<img src="https://evil.example/raw.png" alt="Raw">',
    '<img src="/static/images/aibotprofile.svg" srcset="https://evil.example/srcset.png 2x" alt="Srcset">',
    '<picture><source srcset="https://evil.example/picture.png"><img src="/static/images/aibotprofile.svg" alt="Picture"></picture>',
    '<video poster="https://evil.example/poster.png"></video>',
    '<table background="https://evil.example/table.png"><tr><td>cell</td></tr></table>',
    '<img src="data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22/%3E" alt="Inline">',
  ].join('\n\n'), now - 59);

  const { context, page, errors } = await newPage({ width: 420, height: 900 });
  const outside = [];
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
  await context.route((url) => url.origin !== BASE, (route) => {
    outside.push(route.request().url());
    return route.fulfill({ status: 200, headers: { 'Content-Type': 'image/png' }, body: png });
  });
  await answerWith(page, 'Streamed: ![Streamed leak](https://evil.example/stream.png) ![Streamed ok](https://pics.shop.example/stream.png)');
  await openWidget(page, `botId=${PICTURE_BOT}&chat-id=${chatId}`);
  const answer = page.locator('[data-history].vc-assistant .vc-text');
  await answer.locator('a', { hasText: 'Room photo' }).waitFor({ timeout: TIMEOUT });
  await sendAndWait(page, 'And another?');
  await page.locator('.vc-msg:last-child a', { hasText: 'Streamed leak' }).waitFor({ timeout: TIMEOUT });
  await page.waitForTimeout(500);

  // Nothing was fetched from a website the bot does not list.
  assert.deepEqual(outside.filter((u) => !/^https:\/\/(www\.)?pics\.shop\.example\/|^https:\/\/cdn\.velto\.chat\//.test(u)), []);
  const loaded = await page.evaluate(() => [...document.querySelectorAll('.vc-text img')]
    .map((img) => [img.alt, img.complete && img.naturalWidth > 0]));
  assert.deepEqual(loaded, [['Listed site', true], ['Its www twin', true], ['Home domain', true], ['The service', true],
    ['Srcset', true], ['Picture', true], ['Streamed ok', true]]);

  // Refused images are links to where they point, opened only by a click.
  const link = answer.locator('a', { hasText: 'Room photo' });
  assert.equal(await link.getAttribute('href'), 'https://evil.example/leak.png?chat=secret');
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  assert.equal(await answer.locator('a[href="http://evil.example:8080/no-alt.png"]').innerText(), 'http://evil.example:8080/no-alt.png');
  for (const [text, href] of [['Relative to scheme', new URL('//evil.example/proto.png', BASE).href], ['Subdomain', 'https://eu.pics.shop.example/sub.png'],
    ['Raw', 'https://evil.example/raw.png']]) {
    assert.equal(await answer.locator('a', { hasText: text }).getAttribute('href'), href);
  }
  assert.equal(await answer.locator('[srcset], [poster], [background], video, source').count(), 0);
  assert.match(await answer.innerText(), /Inline/);
  await page.screenshot({ path: path.join(OUT, 'images.png'), fullPage: true });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a visitor who posts too fast is asked to wait a moment instead of seeing an error', async () => {
  const { context, page, errors } = await newPage({ width: 400, height: 640 });
  let posts = 0;
  await page.route('**/api/ai-chat/message', (route) => {
    posts++;
    if (posts === 1) {
      return route.fulfill({ status: 429, headers: { 'Content-Type': 'text/plain; charset=utf-8', 'Retry-After': '20' },
        body: 'Too many messages; try again in 20 seconds.\n' });
    }
    if (posts === 2) {
      return route.fulfill({ status: 429, headers: { 'Content-Type': 'text/plain; charset=utf-8' }, body: 'Too many requests\n' });
    }
    return route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' },
      body: 'data: {"type":"ai_response","message":"Here you are."}\n\n' });
  });
  await openWidget(page, `botId=${BOT}&chat-id=e2e-busy-${randomUUID()}`);
  await page.locator('.vc-greeting').waitFor({ timeout: TIMEOUT });

  const last = page.locator('.vc-msg:last-child .vc-text');
  await sendAndWait(page, 'One');
  assert.match(await last.innerText(), /please wait a moment/i);
  assert.match(await last.innerText(), /20 seconds/);
  assert.doesNotMatch(await last.innerText(), /Too many/);
  assert.equal(await last.evaluate((el) => el.classList.contains('vc-error')), false);

  await sendAndWait(page, 'Two');
  assert.match(await last.innerText(), /please wait a moment/i);
  assert.doesNotMatch(await last.innerText(), /seconds|Too many/);

  // The refused turns still go with the next one, as the visitor's context.
  let sent = null;
  page.on('request', (r) => { if (r.url().endsWith('/api/ai-chat/message')) sent = JSON.parse(r.postData()); });
  await sendAndWait(page, 'Three');
  assert.equal(await last.innerText(), 'Here you are.');
  assert.deepEqual(sent.messages.map((m) => m.content), ['One', 'Two', 'Three']);
  await page.screenshot({ path: path.join(OUT, 'wait.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a bot that is gone and a service that is briefly away are told calmly, not as errors', async () => {
  const { context, page, errors } = await newPage({ width: 400, height: 640 });
  let posts = 0;
  await page.route('**/api/ai-chat/message', (route) => {
    posts++;
    if (posts === 1) {
      return route.fulfill({ status: 503, headers: { 'Content-Type': 'text/plain; charset=utf-8', 'Retry-After': '5' },
        body: 'Service temporarily unavailable\n' });
    }
    return route.fulfill({ status: 404, headers: { 'Content-Type': 'text/plain; charset=utf-8' }, body: 'Bot not found\n' });
  });
  await openWidget(page, `botId=${BOT}&chat-id=e2e-away-${randomUUID()}`);
  await page.locator('.vc-greeting').waitFor({ timeout: TIMEOUT });

  const last = page.locator('.vc-msg:last-child .vc-text');
  await sendAndWait(page, 'One');
  assert.match(await last.innerText(), /short break/i);
  assert.match(await last.innerText(), /about 5 seconds/);
  assert.doesNotMatch(await last.innerText(), /unavailable|Sorry/i);
  assert.equal(await last.evaluate((el) => el.classList.contains('vc-error')), false);

  await sendAndWait(page, 'Two');
  assert.match(await last.innerText(), /not available right now/i);
  assert.doesNotMatch(await last.innerText(), /Bot not found|Sorry/);
  assert.equal(await last.evaluate((el) => el.classList.contains('vc-error')), false);
  await page.screenshot({ path: path.join(OUT, 'away.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a screen reader hears who speaks each message, and the contact form names every problem at its field', async () => {
  const chatId = 'e2e-speakers-' + randomUUID();
  const now = Math.floor(Date.now() / 1000);
  storeTurn(BOT, chatId, 'user', 'Can I write to you?', now - 60);
  storeTurn(BOT, chatId, 'assistant', 'Of course: [Send us a Form](#contact-form)', now - 59);
  const { context, page, errors } = await newPage({ width: 400, height: 700 });
  await page.route('**/api/ai-chat/message', (route) => route.fulfill({
    status: 200, headers: { 'Content-Type': 'text/event-stream' },
    body: 'data: {"type":"ai_response","message":"Here you are."}\n\n' }));
  await openWidget(page, `botId=${BOT}&chat-id=${chatId}`);
  await page.locator('.vc-greeting').waitFor({ timeout: TIMEOUT });
  await sendAndWait(page, 'Thanks');

  // Stored, greeting and live messages alike carry their speaker in the tree.
  const tree = await page.locator('#vc-log').ariaSnapshot();
  assert.equal((tree.match(/You said:/g) || []).length, 2, tree);
  assert.equal((tree.match(/Seaside Stay said:/g) || []).length, 3, tree);
  assert.ok(tree.indexOf('You said:') < tree.indexOf('Can I write to you?'), tree);

  await page.locator('a.vc-link-form', { hasText: 'Send us a Form' }).click();
  const dialog = page.locator('#vc-contact');
  await dialog.waitFor({ state: 'visible', timeout: TIMEOUT });
  await dialog.getByLabel('E-mail').fill('not-an-address');
  await dialog.getByRole('button', { name: 'Send' }).click();

  // Every problem at once, each the description of its field; focus on the first.
  const fields = { 'vc-c-name': /enter your name/, 'vc-c-email': /valid e-mail/, 'vc-c-message': /enter a message/ };
  for (const [label, text] of Object.entries(fields)) {
    const field = dialog.locator(`#${label}`);
    assert.equal(await field.getAttribute('aria-invalid'), 'true', label);
    const described = await field.evaluate((el) => el.getAttribute('aria-describedby')
      .split(/\s+/).map((id) => document.getElementById(id)?.textContent || '').join(' '));
    assert.match(described, text, label);
    await dialog.locator(`#${await field.getAttribute('aria-describedby')}`).waitFor({ state: 'visible', timeout: TIMEOUT });
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'vc-c-name');

  // A mended field drops its error; focus goes to the next one still wrong.
  await dialog.getByLabel('Name').fill('Ada');
  await dialog.getByRole('button', { name: 'Send' }).click();
  assert.equal(await dialog.locator('#vc-c-name').getAttribute('aria-invalid'), null);
  assert.equal(await dialog.locator('#vc-c-name').getAttribute('aria-describedby'), null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'vc-c-email');
  assert.equal(await dialog.locator('.vc-form-error:visible').count(), 2);
  await page.screenshot({ path: path.join(OUT, 'form-errors.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('an answer that broke off stays, with a quiet note under it, and goes on as the context of the next turn', async () => {
  const { context, page, errors } = await newPage({ width: 400, height: 640 });
  let posts = 0;
  let sent = null;
  await page.route('**/api/ai-chat/message', (route) => {
    posts++;
    if (posts === 2) sent = JSON.parse(route.request().postData());
    const body = posts === 1
      ? 'data: {"type":"ai_response","message":"Check-in is"}\n\n' +
        'data: {"type":"ai_response","message":"Check-in is at"}\n\n' +
        'data: {"type":"interrupted","message":"The answer was cut short. Please ask again if you need the rest."}\n\n'
      : 'data: {"type":"ai_response","message":"At 14:00."}\n\n';
    return route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body });
  });
  await openWidget(page, `botId=${BOT}&chat-id=e2e-cut-${randomUUID()}`);
  await page.locator('.vc-greeting').waitFor({ timeout: TIMEOUT });

  await sendAndWait(page, 'When is check-in?');
  const bubble = page.locator('.vc-msg:last-child');
  assert.equal(await bubble.locator('.vc-text').innerText(), 'Check-in is at');
  assert.equal(await bubble.locator('.vc-text').evaluate((el) => el.classList.contains('vc-error')), false);
  const note = bubble.locator('.vc-cut-note');
  assert.equal(await note.count(), 1);
  assert.equal(await note.innerText(), 'The answer was cut short. Please ask again if you need the rest.');
  assert.equal(await note.isVisible(), true);
  // Calm: the muted colour of the time stamp, not the error colour.
  const [noteColour, timeColour] = await bubble.evaluate((row) => [
    getComputedStyle(row.querySelector('.vc-cut-note')).color, getComputedStyle(row.querySelector('.vc-time')).color]);
  assert.equal(noteColour, timeColour);
  await page.screenshot({ path: path.join(OUT, 'interrupted.png') });

  // What was shown is the assistant's turn in the history; the note is not.
  await sendAndWait(page, 'And check-out?');
  assert.deepEqual(sent.messages.map((m) => [m.role, m.content]),
    [['user', 'When is check-in?'], ['assistant', 'Check-in is at'], ['user', 'And check-out?']]);
  assert.equal(await page.locator('.vc-msg:last-child .vc-cut-note').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});
