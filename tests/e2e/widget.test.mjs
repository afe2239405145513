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

  // A streamed answer with markup, including the plain-line framing of the canned stream.
  await page.route('**/api/ai-chat/message', (route) => route.fulfill({
    status: 200,
    headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' },
    body:
      'data: {"type":"engagement","tool":"qdrant_products","message":"Searching our products..."}\n\n' +
      'data: {"type":"tool_result","tool":"qdrant_products","message":""}\n\n' +
      'data: {"type":"ai_response","message":"**Hi** <img src=x onerror=\\"window.__pwned=\'stream\'\\">"}\n\n' +
      'data: # Plain\n\n<script>window.__pwned="plain"</script>\n\n[x](javascript:window.__pwned=\'plain-link\')\n\n',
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
