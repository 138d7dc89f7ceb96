// The home page with six promotions made from ordinary phone photos (4000×3000 JPEGs
// with an orientation flag and GPS tags, published through the back office): what a first
// visit costs, how soon the main content shows on a slow mobile link, and that nothing
// moves as the pictures arrive.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('./server');
const { openBrowser, VIEWPORTS } = require('./helpers');
const { phonePhoto, staffCookie, publishPromotion } = require('./photos');

const PROMOTIONS = 6;
const WEIGHT_LIMIT = 600 * 1024;
const LCP_LIMIT_MS = 2500;
// A slow mobile link: 1.6 Mbps down, 750 kbps up, 150 ms round trips.
const SLOW_LINK = { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 };

let server;

before(async () => {
  server = await startServer({
    // Only the promotions this test publishes.
    prepareDb(db, runSql) { runSql(db.CONFIG, 'DELETE FROM NEWQZT_PROMOTION_NEWS;'); },
  });
  const maker = await openBrowser(server);
  const cookie = await staffCookie(server);
  for (let i = 1; i <= PROMOTIONS; i++) {
    const photo = await phonePhoto(maker.page, i);
    assert.ok(photo.length > 2e6, 'a photo weighs what a phone photo does: ' + photo.length);
    await publishPromotion(server, cookie, 'โปรโมชั่นภาพถ่ายที่ ' + i, photo, '2025-09-0' + i);
  }
  await maker.close();
  // The sized copies are made when a picture is stored; wait until the home page shows
  // them for every card.
  const deadline = Date.now() + 120000;
  for (;;) {
    const html = await (await fetch(server.baseUrl + '/')).text();
    const withCopies = (html.match(/<source type="image\/webp"/g) || []).length;
    if (withCopies >= PROMOTIONS) break;
    if (Date.now() > deadline) throw new Error('the home page shows no sized copies: ' + withCopies + ' of ' + PROMOTIONS);
    await new Promise((r) => setTimeout(r, 500));
  }
});

after(async () => {
  if (server) await server.stop();
});

// A fresh browser (empty cache) at `size`, with the network watched through the
// DevTools protocol; `link` throttles it.
async function coldVisit(size, link) {
  const browser = await openBrowser(server);
  const { page } = browser;
  await page.setViewportSize(size);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  if (link) await cdp.send('Network.emulateNetworkConditions', link);
  let bytes = 0;
  const requests = [];
  cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
  cdp.on('Network.requestWillBeSent', (e) => requests.push(e.request.url));
  await page.addInitScript(() => {
    window.__lcp = 0;
    window.__shifts = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__lcp = e.startTime;
    }).observe({ type: 'largest-contentful-paint', buffered: true });
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (e.hadRecentInput) continue;
        window.__shifts.push({ value: e.value,
          nodes: e.sources.map((s) => (s.node && s.node.nodeName) || '?') });
      }
    }).observe({ type: 'layout-shift', buffered: true });
  });
  const res = await page.goto(server.baseUrl + '/', { waitUntil: 'load', timeout: 120000 });
  assert.equal(res.status(), 200);
  await page.waitForLoadState('networkidle', { timeout: 120000 });
  return { browser, page, cdp, bytes: () => bytes, requests };
}

for (const [kind, size] of Object.entries(VIEWPORTS)) {
  test(`home page at ${kind} width: cold-load weight with ${PROMOTIONS} photo promotions ≤ 600 KB`, async (t) => {
    const visit = await coldVisit(size);
    try {
      const bytes = visit.bytes();
      const pictures = visit.requests.filter((u) => u.includes('/images/'));
      assert.ok(pictures.length > 0, 'some promotion pictures load');
      // Never the camera-sized original.
      for (const u of pictures) assert.match(u, /\/images\/promotions\/sized\//, u);
      t.diagnostic(`${kind}: ${bytes} bytes, ${visit.requests.length} requests, ${pictures.length} pictures`);
      assert.ok(bytes <= WEIGHT_LIMIT, `home page weighs ${bytes} bytes (${pictures.length} pictures)`);
      visit.browser.assertClean();
    } finally {
      await visit.browser.close();
    }
  });
}

test('home page at phone width: largest contentful paint on a 1.6 Mbps / 150 ms link ≤ 2.5 s', async (t) => {
  const visit = await coldVisit(VIEWPORTS.phone, SLOW_LINK);
  try {
    const lcp = await visit.page.evaluate(() => window.__lcp);
    t.diagnostic('LCP ' + Math.round(lcp) + ' ms');
    assert.ok(lcp > 0, 'a largest contentful paint was recorded');
    assert.ok(lcp <= LCP_LIMIT_MS, 'LCP ' + Math.round(lcp) + ' ms');
  } finally {
    await visit.browser.close();
  }
});

for (const [kind, size] of Object.entries(VIEWPORTS)) {
  test(`home page at ${kind} width: pictures move nothing as they arrive`, async () => {
    const visit = await coldVisit(size);
    try {
      const { page } = visit;
      // Scroll through the page so that every lazy picture loads, then wait for them.
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      for (let y = 0; y < height; y += size.height / 2) {
        await page.evaluate((y) => window.scrollTo(0, y), y);
        await page.waitForTimeout(150);
      }
      await page.waitForFunction(() => [...document.querySelectorAll('#promotions img')]
        .every((i) => i.complete && i.naturalWidth > 0), null, { timeout: 60000 });
      await page.waitForTimeout(300);
      const shifts = await page.evaluate(() => window.__shifts);
      const byPictures = shifts.filter((s) => s.nodes.some((n) => n === 'IMG' || n === 'PICTURE'));
      assert.deepEqual(byPictures, [], 'layout shifts caused by pictures');
      // Each card picture is upright: the portrait photos (orientation 6) show taller than wide.
      const shapes = await page.$$eval('#promotions img', (imgs) => imgs.map((i) => [i.naturalWidth, i.naturalHeight]));
      for (const [w, h] of shapes) assert.ok(h > w, 'upright portrait ' + w + '×' + h);
    } finally {
      await visit.browser.close();
    }
  });
}
