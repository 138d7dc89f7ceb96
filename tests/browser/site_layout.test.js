// The site on a phone and on a desktop: every page passes axe-core at both widths, the
// back-office lists show every row's actions at 390 px, every control shows its focus and is
// big enough to touch, Thai lines break between words, dates and people look alike in every
// list, the login page keeps the user name and warns when the browser cannot keep a session,
// nothing but the site is served, and the weight of each page on a cold load.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { startServer } = require('./server');
const { openBrowser, login, assertAccessibleBoth, screenshots, assertNoSideScroll, pngImage, THAI_MONTHS, VIEWPORTS } = require('./helpers');

let server;
let browser;
let page;

const PUBLIC_PAGES = ['/', '/branches.html', '/models/', '/promotions/', '/news.html', '/privacy.html'];
const STAFF_PAGES = ['/backend_setting/main.html', '/backend_setting/main_promotion.html',
  '/backend_setting/main_news.html', '/backend_setting/main_motorcycle_fuel.html'];

before(async () => {
  server = await startServer();
  browser = await openBrowser(server);
  page = browser.page;
});

// Logs in unless this browser already has a staff session.
async function staffSession() {
  await page.goto(server.baseUrl + '/backend_setting/main.html');
  if (new URL(page.url()).pathname !== '/backend_setting/main.html') await login(page, server);
}

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('the login page keeps the user name after a wrong password and shows no warning on a secure page', async () => {
  await page.goto(server.baseUrl + '/backend_setting/index.html');
  assert.equal(await page.locator('#login-insecure').isVisible(), false, '127.0.0.1 is a secure context');
  await page.getByLabel('ชื่อผู้ใช้หรือบาร์โค้ดพนักงาน').fill('demo');
  await page.getByLabel('รหัสผ่าน').fill('not-the-password');
  await Promise.all([page.waitForURL('**/backend_setting/index.html?error=invalid'),
    page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click()]);
  assert.equal(await page.getByLabel('ชื่อผู้ใช้หรือบาร์โค้ดพนักงาน').inputValue(), 'demo');
  assert.equal(await page.getByLabel('รหัสผ่าน').inputValue(), '', 'the password is never kept');
  assert.match(await page.locator('#login-error').innerText(), /ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง/);
  await assertAccessibleBoth(page, 'login page after a wrong password');
  // The right password from here logs in.
  await page.getByLabel('รหัสผ่าน').fill('demo1234');
  await Promise.all([page.waitForURL('**/backend_setting/main.html'),
    page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click()]);
  browser.assertClean();
});

test('opened over plain HTTP from another machine, the login page says to use the HTTPS address', async () => {
  const host = 'staff.zarvo.test';
  const baseUrl = 'http://' + host + ':' + server.port;
  const other = await openBrowser(server, { baseUrl, args: ['--host-resolver-rules=MAP ' + host + ' 127.0.0.1'] });
  try {
    const p = other.page;
    await p.goto(baseUrl + '/backend_setting/index.html');
    assert.equal(await p.evaluate(() => window.isSecureContext), false);
    const warning = p.locator('#login-insecure');
    await warning.waitFor({ state: 'visible' });
    assert.match(await warning.innerText(), /ไม่เข้ารหัส \(http\)/);
    assert.match(await warning.innerText(), /https/);
    assert.equal(await p.locator('#login-https-link').getAttribute('href'), 'https://' + host + '/backend_setting/index.html');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'login-insecure', 'the warning is read first');
    await assertAccessibleBoth(p, 'login page over plain HTTP');
    await screenshots(p, 'login-insecure');
    // What the warning is about: the login's cookie is dropped and the guard sends the user back.
    await p.getByLabel('ชื่อผู้ใช้หรือบาร์โค้ดพนักงาน').fill('demo');
    await p.getByLabel('รหัสผ่าน').fill('demo1234');
    await p.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    await p.waitForURL('**/backend_setting/index.html');
    await warning.waitFor({ state: 'visible' });
    other.assertClean();
  } finally {
    await other.close();
  }
});

test('every page passes axe-core at 390 and 1366 px and fits a phone', async () => {
  await staffSession();
  for (const p of PUBLIC_PAGES.concat(STAFF_PAGES)) {
    await page.goto(server.baseUrl + p);
    await assertAccessibleBoth(page, p);
    await assertNoSideScroll(page);
  }
  browser.assertClean();
});

// Boxes of the elements matching selector inside each row, for rows of list.
async function rowBoxes(selector) {
  return page.$$eval(selector, (els) => els.filter((e) => e.getClientRects().length > 0).map((e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, right: r.right, width: r.width, height: r.height, what: e.outerHTML.slice(0, 80) };
  }));
}

test('at 390 px every row of the back-office lists shows all its actions', async () => {
  await staffSession();
  await page.setViewportSize(VIEWPORTS.phone);
  const checks = [
    ['/backend_setting/main_promotion.html', '#promo-table tbody tr', ['[role=switch]', '[data-delete-id]', '.promo-select']],
    ['/backend_setting/main_news.html', '#news-table tbody tr', ['[role=switch]', '[data-delete-id]', '[data-edit-news]']],
    ['/backend_setting/main_motorcycle_fuel.html', '[data-model-row]', ['.price', 'td:last-child']],
  ];
  for (const [url, rowSel, parts] of checks) {
    await page.goto(server.baseUrl + url);
    const rows = await page.locator(rowSel).count();
    assert.ok(rows > 0, url + ' has rows');
    for (const part of parts) {
      const boxes = await rowBoxes(rowSel + ' ' + part);
      assert.equal(boxes.length, rows, url + ': one ' + part + ' per row, all shown');
      for (const b of boxes) {
        assert.ok(b.left >= 0 && b.right <= 390, url + ': ' + part + ' off screen at x ' + b.left + '–' + b.right);
      }
    }
    await assertNoSideScroll(page);
    await screenshots(page, 'phone-' + path.basename(url, '.html'));
  }
  await page.setViewportSize(VIEWPORTS.desktop);
  browser.assertClean();
});

test('after a list reloads the focus is back on the control that was used, and the page did not jump', async () => {
  await staffSession();
  await page.setViewportSize(VIEWPORTS.phone);
  await page.goto(server.baseUrl + '/backend_setting/main_promotion.html');
  const sw = page.locator('#promo-table tbody tr').nth(3).getByRole('switch');
  const id = await sw.getAttribute('id');
  await sw.scrollIntoViewIfNeeded();
  await sw.focus();
  const y = await page.evaluate(() => window.scrollY);
  const reloaded = page.waitForRequest((r) => r.url().endsWith('/backend_setting/main_promotion.html'));
  await page.keyboard.press('Space');
  await reloaded;
  await page.locator('#flash [data-flash="success"]').waitFor();
  await page.waitForFunction((want) => document.activeElement && document.activeElement.id === want, id);
  assert.ok(Math.abs((await page.evaluate(() => window.scrollY)) - y) < 80, 'the page stays where it was');
  // Switch it back with the keyboard alone: the focus is still there.
  await page.keyboard.press('Space');
  await page.waitForFunction((want) => document.activeElement && document.activeElement.id === want, id);
  // After saving a new promotion the focus is back on the save button.
  const form = page.locator('#promotion-form');
  await form.getByLabel('ชื่อโปรโมชั่น').fill('โฟกัสหลังบันทึก');
  await form.getByLabel('รูปโปรโมชั่น').setInputFiles({ name: 'f.png', mimeType: 'image/png', buffer: pngImage(5, 5, 5) });
  await form.getByRole('button', { name: 'บันทึกโปรโมชั่น' }).click();
  await page.locator('#promo-table tbody tr', { hasText: 'โฟกัสหลังบันทึก' }).waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.matches('#promotion-form [type=submit]'));
  await page.setViewportSize(VIEWPORTS.desktop);
  browser.assertClean();
});

// Walks the page with Tab; for each control reached: its focus style and size.
async function tabWalk(limit) {
  const seen = [];
  await page.evaluate(() => { document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0); });
  await page.locator('body').focus();
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const info = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const cs = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      const inText = el.tagName === 'A' && cs.display === 'inline' && el.parentElement &&
        el.parentElement.textContent.trim() !== el.textContent.trim();
      return { key: el.id || el.outerHTML.slice(0, 90), outline: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2,
               width: r.width, height: r.height, inText, skip: el.classList.contains('skip-link') };
    });
    if (!info) continue; // past the last control: the walk goes round to the first
    if (seen.some((s) => s.key === info.key)) break;
    seen.push(info);
  }
  return seen;
}

test('every control shows its keyboard focus and is at least 24 by 24 px', async () => {
  await staffSession();
  await page.setViewportSize(VIEWPORTS.phone);
  for (const url of PUBLIC_PAGES.concat(STAFF_PAGES, ['/backend_setting/index.html'])) {
    await page.goto(server.baseUrl + url);
    const controls = await tabWalk(200);
    assert.ok(controls.length > 3, url + ': controls reached by Tab');
    const noRing = controls.filter((c) => !c.outline).map((c) => c.key);
    assert.deepEqual(noRing, [], url + ': controls without a visible focus ring');
    const small = controls.filter((c) => !c.inText && !c.skip && (c.width < 24 || c.height < 24))
      .map((c) => c.key + ' ' + Math.round(c.width) + 'x' + Math.round(c.height));
    assert.deepEqual(small, [], url + ': touch targets under 24 x 24 px');
  }
  await page.setViewportSize(VIEWPORTS.desktop);
  browser.assertClean();
});

test('boxes that scroll sideways can be reached and scrolled with the keyboard', async () => {
  await staffSession();
  for (const size of Object.values(VIEWPORTS)) {
    await page.setViewportSize(size);
    for (const url of STAFF_PAGES) {
      await page.goto(server.baseUrl + url);
      const unreachable = await page.$$eval('*', (els) => els.filter((e) => {
        const cs = getComputedStyle(e);
        return /(auto|scroll)/.test(cs.overflowX) && e.scrollWidth > e.clientWidth + 1 && e.tabIndex < 0 &&
          !e.querySelector('a, button, input, select, textarea');
      }).map((e) => e.outerHTML.slice(0, 80)));
      assert.deepEqual(unreachable, [], url + ' at ' + size.width + ' px');
    }
  }
  await page.setViewportSize(VIEWPORTS.desktop);
});

// For the texts of elements matching selector: the places where a line ends inside a word
// (the browser's Thai word boundaries), as "text: before|after".
async function midWordBreaks(selector) {
  return page.$$eval(selector, (els) => {
    const seg = new Intl.Segmenter('th', { granularity: 'word' });
    const bad = [];
    for (const el of els) {
      if (el.getClientRects().length === 0 || el.closest('.visually-hidden')) continue;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      let text = '';
      const chars = []; // [node, offset] per character of text
      const starts = [];
      while (walker.nextNode()) {
        const n = walker.currentNode;
        if (n.parentElement.closest('.visually-hidden')) continue;
        starts.push(text.length); // a text node begins at an element's edge
        for (let i = 0; i < n.data.length; i++) chars.push([n, i]);
        text += n.data;
      }
      if (!/[\u0E00-\u0E7F]/.test(text)) continue;
      const bounds = new Set([0, text.length]);
      for (const s of seg.segment(text)) bounds.add(s.index);
      for (const s of starts) bounds.add(s);
      const range = document.createRange();
      let lastTop = null;
      for (let i = 0; i < chars.length; i++) {
        const [n, off] = chars[i];
        if (/\s/.test(n.data[off])) continue;
        range.setStart(n, off);
        range.setEnd(n, off + 1);
        const rects = range.getClientRects();
        if (rects.length === 0) continue;
        const top = Math.round(rects[0].top);
        if (lastTop !== null && top > lastTop + 2 && !bounds.has(i) && !/\s/.test(text[i - 1] || ' ')) {
          bad.push(text.slice(Math.max(0, i - 8), i) + '|' + text.slice(i, i + 8));
        }
        lastTop = top;
      }
    }
    return bad;
  });
}

test('Thai lines never break inside a word, and compounds such as การแสดงผล stay whole', async () => {
  await staffSession();
  const selector = 'h1, h2, h3, th, label, .btn, .badge, .nav-link, .form-check-label, td, p, .alert, summary, .card-title';
  for (const [size, url] of Object.values(VIEWPORTS).flatMap((v) => PUBLIC_PAGES.concat(STAFF_PAGES).map((u) => [v, u]))) {
    await page.setViewportSize(size);
    await page.goto(server.baseUrl + url);
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await midWordBreaks(selector), [], url + ' at ' + size.width + ' px');
    // Headings are marked for phrase breaking.
    const unmarked = await page.$$eval('h1, h2', (hs) => hs.filter((h) => /[\u0E00-\u0E7F]/.test(h.textContent) &&
      h.getClientRects().length > 0 && !h.classList.contains('thai-phrases')).map((h) => h.textContent.trim()));
    assert.deepEqual(unmarked, [], url + ': headings without phrase breaks');
    // Compounds and loanwords that the browser's dictionary splits, each shown on one line.
    const split = await page.evaluate((words) => {
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) {
        const n = walker.currentNode;
        if (!n.parentElement || n.parentElement.getClientRects().length === 0 || n.parentElement.closest('.visually-hidden')) continue;
        for (const w of words) {
          for (let at = n.data.indexOf(w); at >= 0; at = n.data.indexOf(w, at + 1)) {
            const r = document.createRange();
            r.setStart(n, at);
            r.setEnd(n, at + w.length);
            const tops = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
            if (tops.size > 1) out.push(w + ' in ' + n.data);
          }
        }
      }
      return out;
    }, ['การแสดงผล', 'กันน็อก', 'โปรโมชั่น', 'รถจักรยานยนต์', 'ประชาสัมพันธ์']);
    assert.deepEqual(split, [], url + ' at ' + size.width + ' px: words split over two lines');
  }
  await page.setViewportSize(VIEWPORTS.desktop);
  // The phrase rule itself.
  const phrases = await page.evaluate(() => window.ZarvoThaiWrap.phrases('ปิดการแสดงผลโปรโมชั่น'));
  assert.ok(phrases.includes('การแสดงผล'), JSON.stringify(phrases));
  await page.setViewportSize(VIEWPORTS.desktop);
  browser.assertClean();
});

test('dates and people look alike in every list: Thai dates, times in น., first names', async () => {
  await staffSession();
  const month = '(' + THAI_MONTHS.join('|') + ')';
  const dateRe = new RegExp('^\\d{1,2} ' + month + ' \\d{4}$');
  const timeRe = /^\d{2}:\d{2}:\d{2} น\.$/;
  const names = server.query('ZARVODB', 'SELECT US_NAME, FNAME FROM EMPLOYEE');
  const loginNames = new Set(names.map((n) => n.US_NAME));
  for (const url of ['/backend_setting/main_promotion.html', '/backend_setting/main_news.html']) {
    await page.goto(server.baseUrl + url);
    const cells = await page.$$eval('[data-field="when"]', (tds) => tds.map((td) =>
      [...td.querySelectorAll('span')].map((s) => s.textContent.trim())));
    assert.ok(cells.length > 0, url);
    for (const [date, time] of cells) {
      assert.ok(date === '-' || dateRe.test(date), url + ' date ' + date);
      assert.ok(time === '' || timeRe.test(time), url + ' time ' + time);
    }
  }
  // The last edit of a news item: its Thai date and time like the other columns.
  const edited = server.query('CONFIG', "SELECT PN_ID, US_NAME, US_NAMEEDIT, PN_DATEEDIT, PN_TIMEEDIT FROM NEWQZT_PROMOTION_NEWS WHERE US_NAMEEDIT IS NOT NULL AND US_NAMEEDIT <> ''");
  assert.ok(edited.length > 0, 'the demo data has an edited news item');
  for (const e of edited) {
    const cell = page.locator('#news-table tr[data-news-id="' + e.PN_ID + '"] [data-field="edited"]');
    const text = await cell.innerText();
    const [y, m, d] = e.PN_DATEEDIT.split('-').map(Number);
    assert.ok(text.includes(d + ' ' + THAI_MONTHS[m - 1] + ' ' + (y + 543)), 'Thai edit date: ' + text);
    assert.ok(text.includes(e.PN_TIMEEDIT + ' น.'), 'edit time: ' + text);
    assert.ok(!text.includes(e.PN_DATEEDIT), 'no stored date text: ' + text);
    if (e.US_NAMEEDIT === e.US_NAME) {
      const first = names.find((n) => n.US_NAME === e.US_NAME);
      if (first) assert.ok(text.includes(first.FNAME) && !loginNames.has(text.split('\n')[0].trim()), text);
    }
  }
  browser.assertClean();
});

test('only the site is served: no build tooling, packages or scripts', async () => {
  for (const p of ['/node_modules/bootstrap/package.json', '/node_modules/', '/package.json', '/package-lock.json',
    '/scripts/vendor.sh', '/scripts/', '/frontend/package.json', '/assets/vendor/package.json']) {
    const res = await page.request.get(server.baseUrl + p, { maxRedirects: 0 });
    assert.equal(res.status(), 404, p);
  }
  // The served copy of the site holds none of it either.
  for (const name of ['node_modules', 'package.json', 'package-lock.json', 'scripts']) {
    assert.equal(fs.existsSync(path.join(server.siteDir, name)), false, name + ' in the site directory');
  }
  // The vendor files are there, with their precompressed siblings.
  for (const f of ['assets/vendor/bootstrap/bootstrap.min.css', 'assets/vendor/bootstrap/bootstrap.bundle.min.js',
    'assets/vendor/icons/icons.css', 'assets/vendor/sarabun/sarabun.css', 'assets/css/site.css', 'backend_setting/js/backend.js']) {
    const raw = fs.readFileSync(path.join(server.siteDir, f));
    assert.deepEqual(zlib.gunzipSync(fs.readFileSync(path.join(server.siteDir, f + '.gz'))), raw, f + '.gz');
    assert.deepEqual(zlib.brotliDecompressSync(fs.readFileSync(path.join(server.siteDir, f + '.br'))), raw, f + '.br');
  }
});

test('only the icons the pages use are shipped, and every icon a page shows has its picture', async () => {
  const css = fs.readFileSync(path.join(server.siteDir, 'assets/vendor/icons/icons.css'), 'utf8');
  const shipped = new Set([...css.matchAll(/\.bi-([a-z0-9-]+)\{/g)].map((m) => m[1]));
  assert.ok(shipped.size > 0 && shipped.size < 60, 'icons shipped: ' + shipped.size);
  assert.equal(fs.existsSync(path.join(server.siteDir, 'assets/vendor/bootstrap-icons')), false, 'no icon font');
  await staffSession();
  for (const url of PUBLIC_PAGES.concat(STAFF_PAGES)) {
    await page.goto(server.baseUrl + url);
    const icons = await page.$$eval('.bi', (els) => els.map((e) => ({
      cls: [...e.classList].find((c) => c.startsWith('bi-')),
      mask: getComputedStyle(e, '::before').webkitMaskImage || getComputedStyle(e, '::before').maskImage,
    })));
    for (const i of icons) {
      assert.ok(shipped.has(i.cls.slice(3)), url + ': ' + i.cls + ' not shipped');
      assert.match(i.mask, /^url\("data:image\/svg\+xml/, url + ': ' + i.cls + ' has no picture');
    }
  }
  browser.assertClean();
});

// Bytes of one cold load of url: what the browser received (body bytes as sent), and what it
// would receive with each static text file sent as its .br sibling and each page compressed.
async function pageWeight(context, url) {
  const p = await context.newPage();
  const cdp = await context.newCDPSession(p);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const reqs = new Map();
  cdp.on('Network.responseReceived', (e) => {
    reqs.set(e.requestId, { url: e.response.url, type: e.response.mimeType, encoding: (e.response.headers['Content-Encoding'] || e.response.headers['content-encoding'] || ''), bytes: 0 });
  });
  cdp.on('Network.dataReceived', (e) => { const r = reqs.get(e.requestId); if (r) r.bytes += e.encodedDataLength; });
  cdp.on('Network.loadingFinished', (e) => {
    const r = reqs.get(e.requestId);
    if (r && r.bytes === 0) r.bytes = Math.max(0, e.encodedDataLength - 0);
  });
  await p.goto(url, { waitUntil: 'networkidle' });
  await p.evaluate(() => document.fonts.ready);
  const bodies = new Map();
  for (const r of reqs.values()) {
    const u = new URL(r.url);
    if (u.origin !== new URL(server.baseUrl).origin) continue;
    const file = path.join(server.siteDir, decodeURIComponent(u.pathname));
    let compressed = r.bytes;
    if (!r.encoding && /text|javascript|json|svg|css|html/.test(r.type)) {
      if (fs.existsSync(file + '.br') && fs.statSync(file).isFile()) compressed = fs.statSync(file + '.br').size;
      else {
        const res = await context.request.get(r.url);
        compressed = zlib.gzipSync(await res.body(), { level: 6 }).length;
      }
    }
    bodies.set(r.url, { received: r.bytes, compressed, encoding: r.encoding });
  }
  await p.close();
  const sum = (k) => [...bodies.values()].reduce((a, b) => a + b[k], 0);
  return { received: sum('received'), compressed: sum('compressed'), requests: bodies.size,
           anyEncoded: [...bodies.values()].some((b) => b.encoding) };
}

let weights = null;

test('page weight on a cold load: reported per page; the home page within 150 KB once text is compressed', async (t) => {
  await staffSession();
  weights = {};
  for (const url of PUBLIC_PAGES.concat(['/backend_setting/index.html'], STAFF_PAGES)) {
    weights[url] = await pageWeight(page.context(), server.baseUrl + url);
    t.diagnostic(url + ': ' + weights[url].requests + ' requests, ' + (weights[url].received / 1024).toFixed(1) +
      ' KB received, ' + (weights[url].compressed / 1024).toFixed(1) + ' KB with compressed text');
  }
  fs.mkdirSync(path.join(__dirname, 'artifacts'), { recursive: true });
  fs.writeFileSync(path.join(__dirname, 'artifacts', 'page-weight.json'), JSON.stringify(weights, null, 2));
  const home = weights['/'];
  assert.ok(home.compressed <= 150 * 1024, 'home page with compressed text: ' + home.compressed + ' bytes');
});

test('the home page as the browser receives it: within 150 KB', async () => {
  assert.ok(weights, 'weights measured');
  const home = weights['/'];
  assert.ok(home.anyEncoded, 'the server sends the home page\'s text compressed');
  assert.ok(home.received <= 150 * 1024, 'home page received: ' + home.received + ' bytes');
});
