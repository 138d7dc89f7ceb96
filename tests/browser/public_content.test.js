// A visitor sees what staff publish: the open promotions on the home page and the open
// news items on the news page, at phone and desktop widths.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, runSql } = require('./server');
const { openBrowser, assertAccessibleBoth, screenshots, assertNoSideScroll, VIEWPORTS } = require('./helpers');

const HOSTILE = '<img src=x onerror="window.__pwned=1">"ลด" & แถม</p>';

let server;
let browser;
let page;
const dialogs = [];

before(async () => {
  server = await startServer({
    prepareDb(db, runSql) {
      // Beside the demo rows: a promotion whose picture file is gone, and a news item
      // whose title and text carry markup.
      runSql(db.CONFIG, `
        INSERT INTO NEWQZT_PROMOTION_NEWS (PN_NAME, PN_IMG_1, PN_DATE, PN_TIME, PN_STATUS, PN_STATUSCLOSE, US_NAME)
        VALUES ('${HOSTILE.replace(/'/g, "''")}', 'deleted-by-hand.jpg', '2025-07-01', '09:00:00', 'P', 'O', 'demo');
        INSERT INTO NEWQZT_PROMOTION_NEWS (PN_NAME, PN_DETAIL, PN_IMG_1, PN_DATE, PN_TIME, PN_ALLDETAIL_1, PN_STATUS,
          PN_TYPE, PN_IMG_2, PN_IMG_3, PN_IMG_4, PN_ALLDETAIL_2, PN_ALLDETAIL_3, PN_ALLDETAIL_4, PN_STATUSCLOSE, US_NAME)
        VALUES ('${HOSTILE.replace(/'/g, "''")}', 'สรุป <b>ไม่หนา</b>', 'gone.svg', '2025-07-02', '10:00:00',
          'ย่อหน้าแรก\nบรรทัดที่สอง', 'PN', 'N', '', '', '', '', '', '', 'O', 'demo');`);
    },
  });
  browser = await openBrowser(server);
  page = browser.page;
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

function openRows(codes) {
  return server.query('CONFIG', `SELECT PN_ID, PN_NAME FROM NEWQZT_PROMOTION_NEWS
    WHERE PN_STATUS IN (${codes}) AND PN_STATUSCLOSE = 'O' ORDER BY PN_ID DESC`);
}

// Pictures that did not load. Pictures below the fold load only when scrolled near: each
// is asked for at once first.
async function brokenPictures() {
  await page.$$eval('img', (imgs) => Promise.all(imgs.map((i) => {
    i.loading = 'eager';
    return i.decode().catch(() => {});
  })));
  return page.$$eval('img', (imgs) => imgs.filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.src));
}

test('home page: the open promotions, newest first, with pictures and Thai dates', async () => {
  const expected = openRows("'P'");
  assert.ok(expected.length >= 3, 'the demo has open promotions');
  const res = await page.goto(server.baseUrl + '/');
  assert.equal(res.status(), 200);
  const section = page.locator('#promotions');
  await section.getByRole('heading', { name: 'โปรโมชั่นล่าสุด' }).waitFor();
  const cards = section.locator('li[id^="promotion-"]');
  assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.id)),
    expected.map((r) => 'promotion-' + r.PN_ID));
  for (let i = 0; i < expected.length; i++) {
    assert.equal((await cards.nth(i).locator('h3').innerText()).trim(), expected[i].PN_NAME);
  }
  assert.match(await cards.last().locator('time').innerText(), /^\d{1,2} \S+ 25\d\d$/);

  // Every picture loads: the one whose file is gone shows the placeholder.
  assert.deepEqual(await brokenPictures(), []);
  const gone = cards.first().locator('img');
  assert.equal(await gone.getAttribute('src'), '/assets/img/no-picture.svg');

  // Markup in a title is shown as the text it is.
  assert.equal((await cards.first().locator('h3').innerText()).trim(), HOSTILE);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(dialogs, []);

  await assertAccessibleBoth(page, 'home page with promotions');
  await assertNoSideScroll(page);
  await screenshots(page, 'public-content-home');
  browser.assertClean();
});

test('news page: the open news items with pictures, texts and an anchor each', async () => {
  const expected = openRows("'PN','S','ON'");
  assert.ok(expected.length >= 3, 'the demo has open news');
  await page.goto(server.baseUrl + '/');
  await page.locator('#site-menu').getByRole('link', { name: 'ข่าวสาร' }).click();
  await page.waitForURL('**/news.html');
  assert.match(await page.title(), /ข่าวสาร/);
  await page.getByRole('heading', { level: 1, name: 'ข่าวสารและกิจกรรม' }).waitFor();
  assert.equal(await page.locator('#site-menu a[aria-current="page"]').innerText(), 'ข่าวสาร');

  // Five items a page, newest first; the rest are a page further on.
  const PER_PAGE = 5;
  const items = page.locator('article.news-item');
  assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.id)),
    expected.slice(0, PER_PAGE).map((r) => 'news-' + r.PN_ID));
  if (expected.length > PER_PAGE) {
    const next = await page.locator('#news-pages a[rel="next"]').getAttribute('href');
    assert.equal(next, '/news.html?page=2');
    const second = await browser.context.newPage();
    await second.goto(server.baseUrl + next);
    assert.deepEqual(await second.locator('article.news-item').evaluateAll((els) => els.map((e) => e.id)),
      expected.slice(PER_PAGE, 2 * PER_PAGE).map((r) => 'news-' + r.PN_ID));
    await second.close();
  }
  const hostile = items.first();
  assert.equal((await hostile.locator('h2').innerText()).trim(), HOSTILE);
  assert.equal((await hostile.locator('.news-summary').innerText()).trim(), 'สรุป <b>ไม่หนา</b>');
  assert.equal(await hostile.locator('.news-text p').innerText(), 'ย่อหน้าแรก\nบรรทัดที่สอง');
  assert.equal(await hostile.locator('img').getAttribute('src'), '/assets/img/no-picture.svg');

  // The demo item with four pictures shows all four, in order.
  const four = page.locator('article.news-item', { has: page.locator('img[src$="demo_news_04d.svg"]') });
  assert.deepEqual(await four.locator('img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src'))),
    ['demo_news_04.svg', 'demo_news_04b.svg', 'demo_news_04c.svg', 'demo_news_04d.svg'].map((n) => '/images/news/' + n));
  assert.deepEqual(await brokenPictures(), []);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(dialogs, []);

  await assertAccessibleBoth(page, 'news page');
  await assertNoSideScroll(page);
  await screenshots(page, 'public-content-news');

  // A link to one item opens the page at that item.
  const last = expected[1];
  const id = 'news-' + last.PN_ID;
  await page.setViewportSize(VIEWPORTS.phone);
  await page.emulateMedia({ reducedMotion: 'reduce' });  // jumps, not smooth scrolls, to measure
  await page.goto(server.baseUrl + '/branches.html');
  await page.goto(server.baseUrl + '/news.html#' + id, { waitUntil: 'load' });
  assert.equal(await page.evaluate(() => document.querySelector(':target')?.id), id);
  // The list of titles leads to it too, and brings it to the top of the screen.
  await page.evaluate(() => { window.scrollTo(0, 0); return document.fonts.ready; });
  await page.locator('.news-index').getByRole('link', { name: last.PN_NAME }).click();
  await page.waitForURL('**/news.html#' + id);
  const top = await page.evaluate((i) => document.getElementById(i).getBoundingClientRect().top, id);
  assert.ok(top >= 0 && top < 100, 'the linked item is at the top of the screen: ' + top);
  await page.emulateMedia({ reducedMotion: null });
  await page.setViewportSize(VIEWPORTS.desktop);
  browser.assertClean();
});

test('the news link is in the folded phone menu', async () => {
  await page.setViewportSize(VIEWPORTS.phone);
  await page.emulateMedia({ reducedMotion: 'reduce' });  // jumps, not smooth scrolls, to measure
  await page.goto(server.baseUrl + '/branches.html');
  const link = page.locator('#site-menu').getByRole('link', { name: 'ข่าวสาร' });
  assert.equal(await link.isVisible(), false);
  await page.getByRole('button', { name: 'เปิดหรือปิดเมนู' }).click();
  await link.waitFor({ state: 'visible' });
  await link.click();
  await page.waitForURL('**/news.html');
  await page.setViewportSize(VIEWPORTS.desktop);
  browser.assertClean();
});

test('without the content table both pages render whole, accessible, with the Thai "could not load" notice', async () => {
  // The table goes while the server runs (at start the server would make it again, empty).
  const broken = await startServer();
  runSql(broken.db.CONFIG, 'ALTER TABLE NEWQZT_PROMOTION_NEWS RENAME TO gone_content;');
  const other = await openBrowser(broken);
  try {
    const p = other.page;
    assert.equal((await p.goto(broken.baseUrl + '/')).status(), 200);
    await p.getByRole('heading', { level: 1 }).waitFor();
    // An outage is said as one, never shown as a home page quietly without promotions.
    assert.equal(await p.locator('#promotions li').count(), 0);
    assert.equal((await p.locator('#promotions-load-error').innerText()).split('\n')[0],
      'ไม่สามารถโหลดรายการโปรโมชั่นได้ในขณะนี้ กรุณาลองใหม่อีกครั้ง');
    assert.equal(await p.locator('#brands .brand-card').count(), 3);
    await p.locator('footer').waitFor();
    await assertAccessibleBoth(p, 'home page without promotions');
    assert.equal((await p.goto(broken.baseUrl + '/news.html')).status(), 200);
    assert.equal(await p.locator('#news-empty').count(), 0);
    assert.equal((await p.locator('#news-load-error').innerText()).split('\n')[0],
      'ไม่สามารถโหลดรายการข่าวได้ในขณะนี้ กรุณาลองใหม่อีกครั้ง');
    assert.equal(await p.locator('article.news-item').count(), 0);
    await p.locator('footer').waitFor();
    await assertAccessibleBoth(p, 'news page without news');
    assert.match(broken.logs(), /❌ Error querying open promotions: /);
    assert.match(broken.logs(), /❌ Error querying open news: /);
    other.assertClean();
  } finally {
    await other.close();
    await broken.stop();
  }
});
