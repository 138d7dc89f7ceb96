// Shared pieces of the browser tests: Debian's Chromium through playwright-core, a watch on
// every request and script error of the pages, axe-core checks and screenshots.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ARTIFACTS = path.join(__dirname, 'artifacts');
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const VIEWPORTS = { phone: { width: 390, height: 844 }, desktop: { width: 1366, height: 900 } };
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// One browser with a fresh profile. Every request a page makes is checked to stay on the
// server under test, and every uncaught script error is collected.
// options.args: more Chromium switches; options.baseUrl: the address the pages are opened at
// when it is not the server's own (a host name mapped to it, say).
async function openBrowser(server, options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS.concat(options.args || []),
    viewport: VIEWPORTS.desktop,
    locale: 'th-TH',
  });
  const origin = new URL(options.baseUrl || server.baseUrl).origin;
  const foreign = [];
  const errors = [];
  // Anything that would leave this machine is stopped and recorded.
  await context.route((url) => url.origin !== origin && !url.protocol.startsWith('data') && !url.protocol.startsWith('blob'),
    (route) => {
      foreign.push(route.request().url());
      return route.abort('blockedbyclient');
    });
  // The browser reports each thing the Content-Security-Policy blocked on the console.
  const policyViolations = [];
  const watch = (page) => {
    page.on('pageerror', (err) => errors.push(page.url() + ': ' + err.message));
    page.on('console', (msg) => {
      if (/Content Security Policy/i.test(msg.text())) policyViolations.push(page.url() + ': ' + msg.text());
    });
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(15000);

  return {
    context,
    page,
    foreign,
    errors,
    policyViolations,
    // No page script failed, nothing was blocked by the policy and no request went to
    // another host so far.
    assertClean() {
      assert.deepEqual(foreign, [], 'requests to other hosts');
      assert.deepEqual(errors, [], 'uncaught script errors');
      assert.deepEqual(policyViolations, [], 'Content-Security-Policy violations');
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs axe-core in the page and fails on violations of serious or critical impact.
async function assertAccessible(page, label) {
  await page.evaluate(AXE_SOURCE + '\n;undefined');
  const violations = await page.evaluate(async () => {
    const res = await window.axe.run(document, { resultTypes: ['violations'] });
    return res.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
                                         targets: v.nodes.slice(0, 5).map((n) => n.target.join(' ')) }));
  });
  const bad = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(bad, [], 'accessibility violations on ' + label + ':\n' + JSON.stringify(bad, null, 2));
  return violations;
}

// axe-core at the phone width and at the desktop width; the viewport is left as it was.
async function assertAccessibleBoth(page, label) {
  const before = page.viewportSize();
  for (const [kind, size] of Object.entries(VIEWPORTS)) {
    await page.setViewportSize(size);
    await assertAccessible(page, label + ' (' + kind + ')');
  }
  if (before) await page.setViewportSize(before);
}

// Empties the back office's message region, so the next message is the next reply's.
async function clearFlash(page) {
  await page.evaluate(() => document.getElementById('flash') && document.getElementById('flash').replaceChildren());
}

// Screenshots of the page at phone and desktop widths, under artifacts/<name>-phone.png etc.
async function screenshots(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const before = page.viewportSize();
  for (const [kind, size] of Object.entries(VIEWPORTS)) {
    await page.setViewportSize(size);
    await page.evaluate(() => { window.scrollTo(0, 0); return document.fonts.ready; });
    await page.screenshot({ path: path.join(ARTIFACTS, name + '-' + kind + '.png'), fullPage: true });
  }
  if (before) await page.setViewportSize(before);
}

// The page fits the phone width: nothing but wide tables (which scroll in their own box)
// makes the document wider than the screen.
async function assertNoSideScroll(page) {
  const before = page.viewportSize();
  await page.setViewportSize(VIEWPORTS.phone);
  const [scrollWidth, clientWidth] = await page.evaluate(() =>
    [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  if (before) await page.setViewportSize(before);
  assert.ok(scrollWidth <= clientWidth + 1, 'page wider than a phone screen: ' + scrollWidth + ' > ' + clientWidth);
}

// A small PNG (solid colour, w × h) for uploads; different colours give different bytes.
function pngImage(r, g, b, w = 8, h = 6) {
  const zlib = require('node:zlib');
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Logs in through the login form and waits for the dashboard.
async function login(page, server, user = 'demo', pass = 'demo1234') {
  await page.goto(server.baseUrl + '/backend_setting/index.html');
  await page.getByLabel('ชื่อผู้ใช้หรือบาร์โค้ดพนักงาน').fill(user);
  await page.getByLabel('รหัสผ่าน').fill(pass);
  await Promise.all([page.waitForURL('**/backend_setting/main.html'),
    page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click()]);
}

const THAI_MONTHS = ['มกราคม', 'กุมภาพันธ์', 'มีนาคม', 'เมษายน', 'พฤษภาคม', 'มิถุนายน', 'กรกฎาคม',
  'สิงหาคม', 'กันยายน', 'ตุลาคม', 'พฤศจิกายน', 'ธันวาคม'];

// The Thai date text of a day: "7 มีนาคม 2568".
function thaiDate(d) {
  return d.getDate() + ' ' + THAI_MONTHS[d.getMonth()] + ' ' + (d.getFullYear() + 543);
}

module.exports = { openBrowser, login, assertAccessible, assertAccessibleBoth, clearFlash, screenshots, assertNoSideScroll, pngImage, thaiDate,
  THAI_MONTHS, VIEWPORTS, ARTIFACTS };
