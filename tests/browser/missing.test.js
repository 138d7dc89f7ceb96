// Pages whose page data could not be loaded still render whole and say in Thai that the list
// could not be loaded, with a link to try again (never that the list is empty), and failures
// of the content API on such a database reach the user in Thai.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('./server');
const { openBrowser, login, assertAccessible, assertAccessibleBoth } = require('./helpers');

let server;
let browser;
let page;

before(async () => {
  server = await startServer({
    // Every loader's main query fails: its tables are gone (the logins still work).
    prepareDb(db, runSql) {
      runSql(db.CONFIG, 'DROP TABLE NEWQZT_PROMOTION_NEWS; DROP TABLE NEWQZT_PN_STATUS; DROP TABLE NEWQZT_PN_TYPE;');
      runSql(db.ZARVODB, 'DROP TABLE PROV; DROP TABLE PRODUCT_PRODUCTDATA;');
    },
  });
  browser = await openBrowser(server);
  page = browser.page;
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// The page rendered to its end: the footer (the last template of every page) is there.
async function renderedWhole(path, footerText) {
  const res = await page.goto(server.baseUrl + path);
  assert.equal(res.status(), 200, path);
  assert.ok((await page.locator('footer').innerText()).includes(footerText), path + ' cut short');
}

// The load-error message of a page: Thai text, a retry link to the page itself, no empty state.
async function loadError(path, listSelector) {
  const box = page.locator(listSelector + ' [data-load-error]');
  await box.waitFor();
  assert.match(await box.innerText(), /ไม่สามารถโหลด.*ได้ในขณะนี้ กรุณาลองใหม่อีกครั้ง/);
  const retry = box.getByRole('link', { name: 'ลองโหลดใหม่' });
  assert.equal(await retry.getAttribute('href'), path);
  assert.equal(await page.locator(listSelector + ' [data-empty-list]').count(), 0, 'no "empty" claim');
  await assertAccessibleBoth(page, path + ' with a load error');
  return retry;
}

test('the branch directory says the provinces could not be loaded, with a retry link', async () => {
  await renderedWhole('/branches.html', String(new Date().getFullYear()));
  assert.equal(await page.locator('#province option').count(), 1);
  assert.doesNotMatch(await page.locator('main').innerText(), /ยังไม่มีรายชื่อจังหวัด/);
  const retry = await loadError('/branches.html', 'main');
  await retry.click();
  await page.waitForURL('**/branches.html');
  await page.locator('main [data-load-error]').waitFor();
  browser.assertClean();
});

test('the back-office lists say they could not be loaded, and failing saves are told in Thai', async () => {
  await login(page, server);

  await renderedWhole('/backend_setting/main_promotion.html', 'ระบบจัดการหลังบ้าน');
  assert.doesNotMatch(await page.locator('#promo-list').innerText(), /ยังไม่มีโปรโมชั่นในระบบ/);
  await loadError('/backend_setting/main_promotion.html', '#promo-list');

  await renderedWhole('/backend_setting/main_news.html', 'ระบบจัดการหลังบ้าน');
  assert.equal((await page.locator('#news-status').innerText()).trim(), 'ไม่มีกลุ่มข่าวให้เลือก');
  assert.equal((await page.locator('#news-type').innerText()).trim(), 'ไม่มีประเภทข่าวให้เลือก');
  await assertAccessible(page, 'news without data');

  // The content table is gone: the server's own Thai failure message is shown.
  await page.getByLabel('หัวข้อข่าว').first().fill('ข่าวที่บันทึกไม่ได้');
  await page.locator('#news-form').getByRole('button', { name: 'บันทึกข่าว' }).click();
  const box = page.locator('#flash [data-flash="danger"]');
  await box.waitFor();
  assert.equal((await box.innerText()).trim(), 'เกิดข้อผิดพลาดในการบันทึกข้อมูล');
  assert.equal(await page.getByLabel('หัวข้อข่าว').first().inputValue(), 'ข่าวที่บันทึกไม่ได้', 'the typed text is kept');

  await renderedWhole('/backend_setting/main_motorcycle_fuel.html', 'ระบบจัดการหลังบ้าน');
  assert.doesNotMatch(await page.locator('#catalogue').innerText(), /ไม่มีข้อมูลรุ่นรถในแคตตาล็อก/);
  await loadError('/backend_setting/main_motorcycle_fuel.html', '#catalogue');
  assert.equal(await page.locator('[data-model-row]').count(), 0);
  await assertAccessible(page, 'catalogue without data');
  browser.assertClean();
});

test('the news list says it could not be loaded', async () => {
  await login(page, server);
  await renderedWhole('/backend_setting/main_news.html', 'ระบบจัดการหลังบ้าน');
  await loadError('/backend_setting/main_news.html', '#news-list');
});
