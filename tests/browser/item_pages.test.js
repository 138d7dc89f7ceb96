// A page of its own for each promotion and news item: cards open it, it shows the whole
// picture with the item's texts and share tags, the list pages lead to it, and a closed or
// unknown item answers the Thai "not found" page. At phone and desktop widths, checked
// with axe.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('./server');
const { openBrowser, assertAccessibleBoth, screenshots, assertNoSideScroll, pngImage, VIEWPORTS } = require('./helpers');
const { staffCookie, publishPromotion } = require('./photos');

let server;
let browser;
let page;

before(async () => {
  server = await startServer();
  // A portrait poster (1080×1350), as promotions are often made.
  const cookie = await staffCookie(server);
  await publishPromotion(server, cookie, 'โปสเตอร์แนวตั้ง ผ่อน 0%', pngImage(200, 40, 60, 1080, 1350), '2025-08-01');
  browser = await openBrowser(server);
  page = browser.page;
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

function newestOpen(codes) {
  return server.query('CONFIG', `SELECT PN_ID, PN_NAME FROM NEWQZT_PROMOTION_NEWS
    WHERE PN_STATUS IN (${codes}) AND PN_STATUSCLOSE = 'O' ORDER BY PN_ID DESC LIMIT 1`)[0];
}

test('a promotion card shows the whole poster and opens the promotion page', async () => {
  const poster = newestOpen("'P'");
  for (const size of Object.values(VIEWPORTS)) {
    await page.setViewportSize(size);
    await page.goto(server.baseUrl + '/');
    const card = page.locator('#promotion-' + poster.PN_ID);
    const img = card.locator('img');
    await img.scrollIntoViewIfNeeded();
    await page.waitForFunction((sel) => { const i = document.querySelector(sel); return i && i.complete && i.naturalWidth > 0; },
      '#promotion-' + poster.PN_ID + ' img');
    const fit = await img.evaluate((i) => {
      const frame = i.closest('.picture-frame').getBoundingClientRect();
      const box = i.getBoundingClientRect();
      const scale = Math.min(box.width / i.naturalWidth, box.height / i.naturalHeight);
      return { objectFit: getComputedStyle(i).objectFit, shownW: i.naturalWidth * scale, shownH: i.naturalHeight * scale,
        frameW: frame.width, frameH: frame.height, boxW: box.width, boxH: box.height };
    });
    // Fitted, not cropped: the whole picture lies inside the frame.
    assert.equal(fit.objectFit, 'contain');
    assert.ok(fit.shownW <= fit.frameW + 1 && fit.shownH <= fit.frameH + 1, JSON.stringify(fit));
    assert.ok(fit.boxW <= fit.frameW + 1 && fit.boxH <= fit.frameH + 1, JSON.stringify(fit));
  }
  await page.setViewportSize(VIEWPORTS.phone);
  // The picture itself is part of the link: a tap on it opens the promotion's page.
  const picture = page.locator('#promotion-' + poster.PN_ID + ' img');
  await picture.scrollIntoViewIfNeeded();
  const box = await picture.boundingBox();
  await Promise.all([page.waitForURL('**/promotions/' + poster.PN_ID),
    page.mouse.click(box.x + box.width / 2, box.y + box.height / 2)]);
  await page.getByRole('heading', { level: 1, name: poster.PN_NAME }).waitFor();
  const shown = await page.locator('main img').first().evaluate((i) => ({ complete: i.complete, w: i.naturalWidth,
    h: i.naturalHeight, boxW: i.getBoundingClientRect().width, boxH: i.getBoundingClientRect().height }));
  assert.ok(shown.complete && shown.w > 0);
  // Whole on the page too: shown in its own proportions.
  assert.ok(Math.abs(shown.boxW / shown.boxH - shown.w / shown.h) < 0.02 ||
    await page.locator('main img').first().evaluate((i) => getComputedStyle(i).objectFit === 'contain'));
  await assertNoSideScroll(page);
  browser.assertClean();
});

test('item pages carry absolute share tags and a canonical link', async () => {
  const news = newestOpen("'PN','S','ON'");
  await page.goto(server.baseUrl + '/news-items/' + news.PN_ID);
  const tags = await page.evaluate(() => {
    const m = (k) => (document.querySelector(`meta[property="${k}"], meta[name="${k}"]`) || {}).content;
    return { title: m('og:title'), url: m('og:url'), image: m('og:image'), card: m('twitter:card'),
      description: m('og:description'), canonical: document.querySelector('link[rel=canonical]').href };
  });
  assert.equal(tags.title, news.PN_NAME);
  assert.equal(tags.url, server.baseUrl + '/news-items/' + news.PN_ID);
  assert.equal(tags.canonical, tags.url);
  assert.ok(tags.image.startsWith(server.baseUrl + '/'), tags.image);
  assert.ok(tags.description);
  assert.ok(['summary', 'summary_large_image'].includes(tags.card));
  const image = await page.request.get(tags.image);
  assert.equal(image.status(), 200);
});

test('the new pages pass axe at both widths', async () => {
  const promotion = newestOpen("'P'");
  const news = newestOpen("'PN','S','ON'");
  const pages = [
    ['/promotions/' + promotion.PN_ID, 200, 'promotion-page'],
    ['/news-items/' + news.PN_ID, 200, 'news-item-page'],
    ['/promotions/', 200, 'promotions-list'],
    ['/news.html', 200, 'news-page'],
    ['/promotions/999999', 404, 'not-found-page'],
  ];
  for (const [path, status, name] of pages) {
    const res = await page.goto(server.baseUrl + path);
    assert.equal(res.status(), status, path);
    assert.equal(await page.getAttribute('html', 'lang'), 'th');
    assert.ok((await page.title()).length > 0, path);
    await assertAccessibleBoth(page, path);
    await assertNoSideScroll(page);
    await screenshots(page, name);
  }
  browser.assertClean();
});

test('a closed promotion answers the Thai not-found page with a way back', async () => {
  const promotion = newestOpen("'P'");
  const cookie = await staffCookie(server);
  const res = await fetch(server.baseUrl + '/api/promotion/toggle-status', {
    method: 'POST', headers: { Cookie: cookie, 'Content-Type': 'application/json', Origin: server.baseUrl },
    body: JSON.stringify({ id: promotion.PN_ID, status: 'C' }),
  });
  assert.equal((await res.json()).success, true);
  const answer = await page.goto(server.baseUrl + '/promotions/' + promotion.PN_ID);
  assert.equal(answer.status(), 404);
  await page.getByRole('heading', { level: 1, name: 'ไม่พบหน้าที่คุณต้องการ' }).waitFor();
  await Promise.all([page.waitForURL(server.baseUrl + '/'), page.getByRole('link', { name: 'กลับไปหน้าแรก' }).click()]);
  assert.equal(await page.locator('#promotion-' + promotion.PN_ID).count(), 0);
});
