// A visitor on the public website: the home page and the branch directory.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('./server');
const { openBrowser, assertAccessible, screenshots, assertNoSideScroll } = require('./helpers');

let server;
let browser;
let page;

before(async () => {
  server = await startServer();
  browser = await openBrowser(server);
  page = browser.page;
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('home page: Thai, local font, hero, brands, link to the branches, footer year', async () => {
  const res = await page.goto(server.baseUrl + '/');
  assert.equal(res.status(), 200);
  assert.equal(await page.getAttribute('html', 'lang'), 'th');
  assert.match(await page.title(), /ซาร์โว มอเตอร์/);
  await page.getByRole('heading', { level: 1 }).waitFor();
  assert.equal(await page.locator('#brands .brand-card').count(), 3);

  // Every picture of the page loaded from the server itself.
  const broken = await page.$$eval('img', (imgs) => imgs.filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.src));
  assert.deepEqual(broken, []);
  // The Thai web font is served locally and used.
  await page.evaluate(() => document.fonts.ready);
  assert.ok(await page.evaluate(() => document.fonts.check('16px Sarabun', 'สวัสดี')), 'Sarabun font not loaded');
  assert.match(await page.evaluate(() => getComputedStyle(document.body).fontFamily), /Sarabun/);

  const year = String(new Date().getFullYear());
  assert.match(await page.locator('footer').innerText(), new RegExp('©\\s*' + year));

  await assertAccessible(page, 'home page');
  await assertNoSideScroll(page);
  await screenshots(page, 'home');

  await page.getByRole('link', { name: 'ค้นหาสาขาใกล้คุณ' }).first().click();
  await page.waitForURL('**/branches.html');
  browser.assertClean();
});

test('the navigation menu folds on a phone and opens with the keyboard', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(server.baseUrl + '/');
  const link = page.locator('#site-menu').getByRole('link', { name: 'ค้นหาสาขา' });
  assert.equal(await link.isVisible(), false);
  await page.getByRole('button', { name: 'เปิดหรือปิดเมนู' }).focus();
  await page.keyboard.press('Enter');
  await link.waitFor({ state: 'visible' });
  await page.setViewportSize({ width: 1366, height: 900 });
  browser.assertClean();
});

test('branch directory: a province shows its branches with tel: and map links', async () => {
  await page.goto(server.baseUrl + '/branches.html');
  const options = await page.$$eval('#province option', (os) => os.map((o) => ({ value: o.value, text: o.textContent.trim() })));
  const provinces = options.filter((o) => o.value !== '');
  assert.ok(provinces.length > 0, 'no province offered');
  await assertAccessible(page, 'branch directory');

  // The first province that has branches according to the API itself.
  let chosen = null;
  let expected = null;
  for (const p of provinces) {
    const r = await page.request.get(server.baseUrl + '/api/branches?pr_code=' + encodeURIComponent(p.value));
    assert.equal(r.status(), 200);
    const body = await r.json();
    if (Array.isArray(body) && body.length > 0) {
      chosen = p;
      expected = body;
      break;
    }
  }
  assert.ok(chosen, 'no province with branches in the demo data');

  await page.getByLabel('จังหวัด').selectOption(chosen.value);
  const cards = page.locator('#branch-list .branch-card');
  await cards.first().waitFor();
  assert.equal(await cards.count(), expected.length);
  assert.match(await page.locator('#branch-status').innerText(), new RegExp('พบ ' + expected.length + ' สาขา'));
  assert.ok(new URL(page.url()).searchParams.get('pr_code') === chosen.value, 'choice kept in the address');

  for (let i = 0; i < expected.length; i++) {
    const b = expected[i];
    const card = cards.nth(i);
    assert.equal((await card.locator('h3').innerText()).trim(), b.BR_NAME);
    assert.ok((await card.locator('address').innerText()).includes(b.ADDRESS.trim().split('\n')[0]));
    const tel = await card.locator('a[href^="tel:"]').getAttribute('href');
    assert.match(tel, /^tel:\+?\d{3,}$/);
    assert.ok(b.MOBILE.replace(/\D/g, '').startsWith(tel.slice(4).replace(/\D/g, '')));
    const map = card.locator('a[href^="https://www.google.com/maps?q="]');
    if (Number.isFinite(parseFloat(b.GPS_N)) && Number.isFinite(parseFloat(b.GPS_E))) {
      const href = await map.getAttribute('href');
      const q = new URL(href).searchParams.get('q');
      assert.equal(q, parseFloat(b.GPS_N) + ',' + parseFloat(b.GPS_E));
      assert.equal(await map.getAttribute('target'), '_blank');
    }
  }
  await assertAccessible(page, 'branch directory with results');
  await screenshots(page, 'branches');

  // A link with the province in the address opens with it chosen.
  await page.goto(server.baseUrl + '/branches.html?pr_code=' + encodeURIComponent(chosen.value));
  await cards.first().waitFor();
  assert.equal(await page.locator('#province').inputValue(), chosen.value);
  browser.assertClean();
});

test('branch directory: empty and error answers are told in Thai, and retry works', async () => {
  await page.goto(server.baseUrl + '/branches.html');
  const provinces = await page.$$eval('#province option', (os) => os.map((o) => o.value).filter(Boolean));
  assert.ok(provinces.length >= 2);
  const status = page.locator('#branch-status');

  // The API answers the literal null for a province without branches.
  await page.route('**/api/branches?*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
  await page.getByLabel('จังหวัด').selectOption(provinces[0]);
  await status.locator('[data-state="empty"]').waitFor();
  assert.match(await status.innerText(), /ยังไม่มีสาขาใน/);
  assert.equal(await page.locator('#branch-list li').count(), 0);

  // A failing API: a Thai error with a retry button; the retry reaches the real API.
  await page.unroute('**/api/branches?*');
  await page.route('**/api/branches?*', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'boom\n' }));
  await page.getByLabel('จังหวัด').selectOption(provinces[1]);
  await status.locator('[data-state="error"]').waitFor();
  assert.match(await status.innerText(), /ไม่สามารถโหลดข้อมูลสาขาได้/);
  await assertAccessible(page, 'branch directory error state');
  await page.unroute('**/api/branches?*');
  await status.getByRole('button', { name: 'ลองใหม่' }).click();
  await status.locator('[data-state="info"], [data-state="empty"]').waitFor();
  assert.doesNotMatch(await status.innerText(), /ไม่สามารถโหลด/);

  // Back to no choice: the list empties.
  await page.getByLabel('จังหวัด').selectOption('');
  assert.match(await status.innerText(), /ยังไม่ได้เลือกจังหวัด/);
  assert.equal(await page.locator('#branch-list li').count(), 0);
  browser.assertClean();
});

test('branch names from the database are shown as text, never as markup', async () => {
  await page.goto(server.baseUrl + '/branches.html');
  const province = (await page.$$eval('#province option', (os) => os.map((o) => o.value).filter(Boolean)))[0];
  const hostile = [{ PR_CODE: province, BR_NAME: '<img src=x onerror="window.__owned=1">สาขา',
                     ADDRESS: '1 ถนน <b>ทดสอบ</b>', MOBILE: '081-234-5678', GPS_N: 'javascript:alert(1)', GPS_E: '100.5' }];
  await page.route('**/api/branches?*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(hostile) }));
  await page.getByLabel('จังหวัด').selectOption(province);
  const card = page.locator('#branch-list .branch-card').first();
  await card.waitFor();
  assert.equal((await card.locator('h3').innerText()).trim(), hostile[0].BR_NAME);
  assert.equal(await page.locator('#branch-list img, #branch-list b').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  // Coordinates that are not numbers give no map link.
  assert.equal(await card.locator('a[href*="maps"]').count(), 0);
  assert.equal(await card.locator('a[href^="tel:"]').getAttribute('href'), 'tel:0812345678');
  await page.unroute('**/api/branches?*');
  browser.assertClean();
});
