// What a visitor uses to decide and to reach the dealer: the model pages, the contact links
// of the header and the footer, the nearest branch by the browser's position (granted and
// refused), the share action, Thai words kept whole, and the weight and paint time of the
// public pages on a slow phone.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('./server');
const { openBrowser, assertAccessibleBoth, assertNoSideScroll, VIEWPORTS } = require('./helpers');

// The words that once broke in the middle on a phone, in a title and a paragraph long
// enough to wrap several times at every width tried.
const WORDS = ['บัตรเช็กระยะ', 'รถจักรยานยนต์', 'ช่างผู้ชำนาญ'];
const TITLE = 'แจกบัตรเช็กระยะฟรีสำหรับลูกค้ารถจักรยานยนต์ทุกคัน ดูแลโดยช่างผู้ชำนาญของเราทุกสาขาทั่วประเทศ';
const TEXT = ('ลูกค้าที่ซื้อรถจักรยานยนต์รุ่นใหม่รับบัตรเช็กระยะฟรีสามครั้ง ตรวจสภาพโดยช่างผู้ชำนาญ ' +
  'พร้อมอะไหล่แท้และบริการหลังการขายครบถ้วนที่ศูนย์บริการรถจักรยานยนต์ทุกสาขา').repeat(2);

let server;
let browser;
let page;

before(async () => {
  server = await startServer({
    prepareDb(db, runSql) {
      runSql(db.CONFIG, `
        INSERT INTO NEWQZT_PROMOTION_NEWS (PN_NAME, PN_DETAIL, PN_IMG_1, PN_DATE, PN_TIME, PN_ALLDETAIL_1, PN_STATUS,
          PN_TYPE, PN_IMG_2, PN_IMG_3, PN_IMG_4, PN_ALLDETAIL_2, PN_ALLDETAIL_3, PN_ALLDETAIL_4, PN_STATUSCLOSE, US_NAME)
        VALUES ('${TITLE}', '', '', '2025-08-01', '10:00:00', '${TEXT}', 'PN', 'N', '', '', '', '', '', '', 'O', 'demo');`);
    },
  });
  browser = await openBrowser(server);
  page = browser.page;
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('model pages: brands, families, prices in Thai and availability words; accessible at both widths', async () => {
  await page.setViewportSize(VIEWPORTS.phone);
  const res = await page.goto(server.baseUrl + '/models/');
  assert.equal(res.status(), 200);
  const families = page.locator('[data-family] a');
  assert.ok(await families.count() > 0, 'the demo catalogue has families');
  await assertAccessibleBoth(page, '/models/');
  await assertNoSideScroll(page);
  // The models menu entry is the current one, on the list and on a family page.
  const current = () => page.locator('#site-menu a[aria-current="page"]').getAttribute('href');
  assert.equal(await current(), '/models/');
  await families.first().click();
  await page.waitForURL('**/models/*/*');
  assert.equal(await current(), '/models/');
  const prices = await page.locator('[data-price]').allInnerTexts();
  assert.ok(prices.length > 0);
  for (const p of prices) assert.match(p.trim(), /^(\d{1,3}(,\d{3})*(\.\d{2})? บาท|สอบถามราคา)$/, p);
  for (const a of await page.locator('[data-availability]').allInnerTexts()) assert.match(a.trim(), /^(มีสินค้า|สอบถามสาขา)$/);
  await assertAccessibleBoth(page, page.url());
  browser.assertClean();
});

test('tap to call and tap to LINE: in the header on a phone, in the footer at both widths', async () => {
  await page.setViewportSize(VIEWPORTS.phone);
  await page.goto(server.baseUrl + '/');
  const call = page.locator('header [data-contact="call"]');
  assert.ok(await call.isVisible(), 'the call button shows in the phone header');
  assert.match(await call.getAttribute('href'), /^tel:\+?\d{3,}$/);
  const line = page.locator('header [data-contact="line"]');
  assert.ok(await line.isVisible());
  assert.match(await line.getAttribute('href'), /^https:\/\/line\.me\//);
  // Big enough to hit with a thumb.
  const box = await call.boundingBox();
  assert.ok(box.width >= 44 && box.height >= 44, JSON.stringify(box));
  // On a phone the newest promotion is on the first screen.
  const newest = page.locator('#newest-promotion');
  const nb = await newest.boundingBox();
  assert.ok(nb && nb.y + nb.height <= VIEWPORTS.phone.height, 'newest promotion within the first screen: ' + JSON.stringify(nb));
  await page.setViewportSize(VIEWPORTS.desktop);
  assert.equal(await call.isVisible(), false, 'the desktop header keeps its menu');
  assert.equal(await page.locator('footer [data-contact="call"]').count(), 1);
  assert.ok(await page.locator('footer a[href="/privacy.html"]').isVisible());
  browser.assertClean();
});

async function branchDistances(p) {
  await p.locator('#branch-list li').first().waitFor();
  return p.locator('#branch-list [data-distance]').evaluateAll((els) => els.map((e) => Number(e.dataset.distance)));
}

test('nearest branch: a granted position sorts the branches by distance, and nothing of it reaches the server', async () => {
  const posted = [];
  page.on('request', (r) => { if (/\d+\.\d{3,}/.test(r.url()) || r.postData()) posted.push(r.url()); });
  // Near Khon Kaen, then near Bangkok: the nearest branch changes with the position.
  const firsts = [];
  for (const here of [{ latitude: 16.43, longitude: 102.83 }, { latitude: 13.75, longitude: 100.5 }]) {
    await browser.context.grantPermissions(['geolocation'], { origin: server.baseUrl });
    await browser.context.setGeolocation(here);
    await page.goto(server.baseUrl + '/branches.html');
    await page.getByRole('button', { name: 'สาขาใกล้ฉัน' }).click();
    const distances = await branchDistances(page);
    assert.ok(distances.length > 1, 'several branches are listed');
    assert.deepEqual(distances, [...distances].sort((a, b) => a - b), 'sorted nearest first');
    firsts.push(await page.locator('#branch-list h3').first().innerText());
    assert.match(await page.locator('#branch-list a[href^="tel:"]').first().getAttribute('href'), /^tel:\+?\d+$/);
    assert.match(await page.locator('#branch-list a[href*="maps"]').first().getAttribute('href'), /^https:\/\/www\.google\.com\/maps\?q=/);
  }
  assert.notEqual(firsts[0], firsts[1]);
  assert.deepEqual(posted, []);
  browser.assertClean();
});

test('nearest branch: a refused position says so in Thai and falls back to the province choice', async () => {
  await browser.context.clearPermissions();
  await page.goto(server.baseUrl + '/branches.html');
  await page.getByRole('button', { name: 'สาขาใกล้ฉัน' }).click();
  await page.locator('#branch-status [data-state="error"]').waitFor();
  assert.match(await page.locator('#branch-status').innerText(), /เลือกจังหวัด/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'province');
  assert.equal(await page.locator('#branch-list li').count(), 0);
  browser.assertClean();
});

test('share action: the share sheet where the browser has one, LINE, Facebook and copying the link', async () => {
  const news = await (await fetch(server.baseUrl + '/news.html')).text();
  const item = news.match(/href="(\/news-items\/\d+)"/)[1];
  // A browser without a share sheet: the links are the way, the button stays hidden.
  await page.goto(server.baseUrl + item);
  const box = page.locator('[data-share]');
  const url = await box.getAttribute('data-share-url');
  assert.ok(url.endsWith(item));
  if (!(await page.evaluate(() => typeof navigator.share === 'function'))) {
    assert.equal(await box.locator('[data-share-native]').isVisible(), false);
  }
  assert.equal(new URL(await box.locator('[data-share-line]').getAttribute('href')).searchParams.get('url'), url);
  assert.equal(new URL(await box.locator('[data-share-facebook]').getAttribute('href')).searchParams.get('u'), url);
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.baseUrl });
  await box.locator('[data-share-copy]').click();
  await page.locator('[data-share-status]', { hasText: 'คัดลอกลิงก์แล้ว' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
  // A browser with one: the button shows and hands the page's address to it.
  await page.addInitScript(() => { navigator.share = (data) => { window.__shared = data; return Promise.resolve(); }; });
  await page.goto(server.baseUrl + item);
  await box.locator('[data-share-native]').click();
  assert.equal(await page.evaluate(() => window.__shared.url), url);
  browser.assertClean();
});

test('Thai words stay whole on a narrow phone: the words that broke, in a long title and its text', async () => {
  const news = await (await fetch(server.baseUrl + '/news.html')).text();
  const item = news.match(/href="(\/news-items\/\d+)"/)[1];
  const split = [];
  for (let width = 320; width <= 420; width += 7) {
    await page.setViewportSize({ width, height: 800 });
    await page.goto(server.baseUrl + item);
    await page.evaluate(() => document.fonts.ready);
    const lines = await page.evaluate((words) => {
      const out = { split: [] };
      for (const el of document.querySelectorAll('main h1, main p')) {
        // The element's text as one string, each character mapped back to its text node.
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        const chars = [];
        while (walker.nextNode()) for (let i = 0; i < walker.currentNode.data.length; i++) chars.push([walker.currentNode, i]);
        const text = chars.map(([n, i]) => n.data[i]).join('');
        const r = document.createRange();
        const topOf = (k) => {
          const [n, i] = chars[k];
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          const rects = [...r.getClientRects()].filter((x) => x.width > 0);
          return rects.length ? Math.round(rects[0].top) : null;
        };
        for (const w of words) {
          for (let at = text.indexOf(w); at >= 0; at = text.indexOf(w, at + 1)) {
            const tops = [];
            for (let k = at; k < at + w.length; k++) { const t = topOf(k); if (t !== null) tops.push(t); }
            // A line further down, not a mark drawn a pixel higher than its letter.
            if (tops.length && Math.max(...tops) - Math.min(...tops) > 8) out.split.push(w + ' in ' + el.tagName + ': ' + el.textContent.slice(0, 40));
          }
        }
      }
      return out;
    }, WORDS);
    for (const w of lines.split) split.push(w + ' at ' + width + ' px');
  }
  assert.deepEqual(split, []);
  await page.setViewportSize(VIEWPORTS.desktop);
  browser.assertClean();
});

// A fresh browser on a slow phone: 1.6 Mbps down, 150 ms round trips, the CPU four times slower.
async function slowPhoneVisit(path) {
  const fresh = await openBrowser(server);
  const p = fresh.page;
  await p.setViewportSize(VIEWPORTS.phone);
  const cdp = await p.context().newCDPSession(p);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 });
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  let bytes = 0;
  cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
  await p.addInitScript(() => {
    window.__lcp = 0;
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__lcp = e.startTime; })
      .observe({ type: 'largest-contentful-paint', buffered: true });
  });
  const res = await p.goto(server.baseUrl + path, { waitUntil: 'load', timeout: 120000 });
  assert.equal(res.status(), 200, path);
  await p.waitForLoadState('networkidle', { timeout: 120000 });
  const lcp = await p.evaluate(() => window.__lcp);
  fresh.assertClean();
  await fresh.close();
  return { bytes, lcp };
}

// The weight is the page's own and is checked on every run. The time of the largest paint
// depends on the machine as much as on the page: it is reported here, and held to a budget
// only when one is given (bench/pages/slow_phone.sh sets ZARVO_LCP_BUDGET_MS=2500 on a quiet
// machine).
const lcpBudget = Number(process.env.ZARVO_LCP_BUDGET_MS || 0);

test('every public page on a slow phone: home ≤ 300 kB cold, each page painted', async (t) => {
  const models = await (await fetch(server.baseUrl + '/models/')).text();
  const family = models.match(/href="(\/models\/[^"]+\/[^"]+)"/)[1];
  const news = await (await fetch(server.baseUrl + '/news.html')).text();
  const item = news.match(/href="(\/news-items\/\d+)"/)[1];
  const home = await (await fetch(server.baseUrl + '/')).text();
  const promotion = home.match(/href="(\/promotions\/\d+)"/)[1];
  for (const path of ['/', '/models/', family, '/promotions/', promotion, '/news.html', item, '/branches.html', '/privacy.html']) {
    const { bytes, lcp } = await slowPhoneVisit(path);
    t.diagnostic(`${path}: ${bytes} bytes, LCP ${Math.round(lcp)} ms`);
    if (path === '/') assert.ok(bytes <= 300 * 1024, 'home page weighs ' + bytes + ' bytes');
    assert.ok(lcp > 0, path + ': no largest paint was seen');
    if (lcpBudget > 0) assert.ok(lcp <= lcpBudget, path + ': LCP ' + Math.round(lcp) + ' ms');
  }
});
