// A staff member in the back office, one session from the failed login to the logout:
// promotions, news, the catalogue, and the Thai messages of every kind of API reply.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer } = require('./server');
const { openBrowser, assertAccessible, clearFlash, screenshots, assertNoSideScroll, pngImage, thaiDate } = require('./helpers');

const USER = 'demo';
const PASS = 'demo1234';

let server;
let browser;
let page;
let staff; // the demo employee's row

const tag = Date.now().toString(36);
const promoName = 'โปรทดสอบ ' + tag;
const newsName = 'ข่าวทดสอบ ' + tag;

before(async () => {
  server = await startServer();
  browser = await openBrowser(server);
  page = browser.page;
  const rows = server.query('ZARVODB', "SELECT FNAME, LNAME FROM EMPLOYEE WHERE US_NAME = '" + USER + "'");
  assert.equal(rows.length, 1, 'demo employee missing from the demo data');
  staff = rows[0];
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function flashText(kind) {
  const box = page.locator('#flash [data-flash="' + kind + '"]');
  await box.waitFor();
  return (await box.innerText()).trim();
}

test('the guard sends a visitor to the login page', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main.html');
  assert.equal(new URL(page.url()).pathname, '/backend_setting/index.html');
  await page.getByRole('heading', { name: 'เข้าสู่ระบบหลังบ้าน' }).waitFor();
  assert.equal(await page.locator('#login-error').isVisible(), false);
  await assertAccessible(page, 'login page');
  await assertNoSideScroll(page);
  await screenshots(page, 'login');
});

test('a wrong password is refused with a Thai message; empty fields are caught first', async () => {
  await page.goto(server.baseUrl + '/backend_setting/index.html');
  await page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
  assert.equal(new URL(page.url()).search, '', 'an empty form must not be sent');
  assert.equal(await page.getByLabel('ชื่อผู้ใช้หรือบาร์โค้ดพนักงาน').getAttribute('aria-invalid'), 'true');

  await page.getByLabel('ชื่อผู้ใช้หรือบาร์โค้ดพนักงาน').fill(USER);
  await page.getByLabel('รหัสผ่าน').fill('wrong-' + PASS);
  await Promise.all([page.waitForURL('**/backend_setting/index.html?error=invalid'),
    page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click()]);
  const error = page.locator('#login-error');
  await error.waitFor({ state: 'visible' });
  assert.equal(await error.innerText(), 'ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง กรุณาลองใหม่อีกครั้ง');
  await assertAccessible(page, 'login page with error');
  await screenshots(page, 'login-error');
  // Still locked out.
  await page.goto(server.baseUrl + '/backend_setting/main_promotion.html');
  assert.equal(new URL(page.url()).pathname, '/backend_setting/index.html');
});

test('logging in opens the dashboard with the staff name and the Thai date', async () => {
  await page.goto(server.baseUrl + '/backend_setting/index.html');
  await page.getByLabel('ชื่อผู้ใช้หรือบาร์โค้ดพนักงาน').fill(USER);
  await page.getByLabel('รหัสผ่าน').fill(PASS);
  await Promise.all([page.waitForURL('**/backend_setting/main.html'),
    page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click()]);
  const fullName = staff.FNAME + ' ' + staff.LNAME;
  assert.match(await page.locator('h1').innerText(), new RegExp('คุณ' + staff.FNAME));
  assert.ok((await page.locator('header').innerText()).includes(fullName));
  assert.ok((await page.locator('header').innerText()).includes(thaiDate(new Date())));
  assert.equal(await page.getAttribute('html', 'lang'), 'th');
  for (const href of ['/backend_setting/main_promotion.html', '/backend_setting/main_news.html',
    '/backend_setting/main_motorcycle_fuel.html', '/logout']) {
    assert.ok(await page.locator('a[href="' + href + '"]').count() > 0, 'link to ' + href);
  }
  await assertAccessible(page, 'dashboard');
  await assertNoSideScroll(page);
  await screenshots(page, 'dashboard');
  browser.assertClean();
});

test('promotions: create two from two images, close one, delete both', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main_promotion.html');
  await assertAccessible(page, 'promotions');
  // Every listed picture (the demo's too) is reachable under /images/promotions/, and its
  // thumbnail shows: the small copy, or the original where no copy can be made (drawings).
  const thumbs = page.locator('#promo-table img.thumb');
  assert.ok((await thumbs.count()) > 0);
  for (const img of await thumbs.all()) {
    const original = await img.getAttribute('data-original');
    assert.match(original, /^\/images\/promotions\/[^/]+$/);
    assert.equal((await page.request.get(server.baseUrl + original)).status(), 200, original);
    await img.scrollIntoViewIfNeeded();
    await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
  }
  const form = page.locator('#promotion-form');

  // Nothing chosen: the form says what is missing and sends nothing.
  await form.getByLabel('ชื่อโปรโมชั่น').fill('');
  await form.getByRole('button', { name: 'บันทึกโปรโมชั่น' }).click();
  assert.equal(await form.getByLabel('ชื่อโปรโมชั่น').getAttribute('aria-invalid'), 'true');
  assert.match(await form.locator('#promo-images-feedback').innerText(), /กรุณาเลือกรูปภาพอย่างน้อย 1 รูป/);

  await form.getByLabel('ชื่อโปรโมชั่น').fill(promoName);
  await form.getByLabel('วันที่').fill('2025-03-07');
  await form.getByLabel('เวลา').fill('14:05');
  await form.getByLabel('การแสดงผล').selectOption('O');
  await form.getByLabel('รูปโปรโมชั่น').setInputFiles([
    { name: 'promo-red-' + tag + '.png', mimeType: 'image/png', buffer: pngImage(200, 16, 46) },
    { name: 'promo-blue-' + tag + '.png', mimeType: 'image/png', buffer: pngImage(20, 60, 200) },
  ]);
  await form.getByRole('button', { name: 'บันทึกโปรโมชั่น' }).click();
  assert.equal(await flashText('success'), 'บันทึกข้อมูลเสร็จแล้ว 2 รายการ');
  assert.equal(await form.getByLabel('ชื่อโปรโมชั่น').inputValue(), '', 'the form is emptied after saving');

  const rows = page.locator('#promo-table tbody tr', { hasText: promoName });
  await rows.nth(1).waitFor();
  assert.equal(await rows.count(), 2);
  for (let i = 0; i < 2; i++) {
    const text = await rows.nth(i).innerText();
    assert.ok(text.includes('7 มีนาคม 2568'), 'Thai date: ' + text);
    assert.ok(text.includes('14:05:00 น.'), 'Thai time: ' + text);
    assert.ok(text.includes(staff.FNAME), 'creator first name: ' + text);
    const img = rows.nth(i).locator('img.thumb');
    assert.match(await img.getAttribute('src'), /^\/images\/promotions\/sized\/\d+_[01]_promo-(red|blue)-[^/]*\.png\.320\.jpg$/);
    await img.evaluate((el) => el.decode());
    // The picture is 8 pixels wide: its small copy is too (asked for 320, led to 8).
    assert.ok(await img.evaluate((el) => el.naturalWidth === 8), 'thumbnail shown');
    const copy = await page.request.get(server.baseUrl + (await img.getAttribute('src')));
    assert.equal(copy.status(), 200);
    assert.match(copy.url(), /\.png\.8\.jpg$/, 'thumbnail served from the small copy');
    assert.equal(copy.headers()['content-type'], 'image/jpeg');
    assert.equal(await rows.nth(i).getByRole('switch').isChecked(), true);
  }
  const stored = fs.readdirSync(path.join(server.siteDir, 'images', 'promotions')).filter((f) => f.includes(tag));
  assert.equal(stored.length, 2);
  await screenshots(page, 'promotions');

  // Close the newer one (the list is newest first).
  const first = rows.nth(0);
  const firstId = await first.getAttribute('data-promo-id');
  await clearFlash(page);
  await first.getByRole('switch').uncheck();
  assert.equal(await flashText('success'), 'ปิดการแสดงผลโปรโมชั่นแล้ว');
  const closedRow = page.locator('#promo-table tr[data-promo-id="' + firstId + '"]');
  // The list reloads after the reply: wait for the reloaded row, whose label says closed.
  await closedRow.locator('.form-check-label').filter({ hasText: /^\s*ปิด/ }).waitFor();
  assert.equal(await closedRow.getByRole('switch').isChecked(), false);
  assert.match(await closedRow.locator('.form-check-label').innerText(), /^ปิด/);
  assert.deepEqual(server.query('CONFIG', 'SELECT PN_STATUSCLOSE FROM NEWQZT_PROMOTION_NEWS WHERE PN_ID = ' + Number(firstId)),
    [{ PN_STATUSCLOSE: 'C' }]);
  await page.reload();
  assert.equal(await rows.nth(0).getByRole('switch').isChecked(), false, 'closed after a reload too');
  assert.equal(await rows.nth(1).getByRole('switch').isChecked(), true, 'the other stays open');

  // Delete both: cancelling the question deletes nothing, confirming deletes both.
  for (let i = 0; i < 2; i++) await rows.nth(i).locator('.promo-select').check();
  const deleteSelected = page.getByRole('button', { name: /ลบรายการที่เลือก \(2\)/ });
  let question = '';
  page.once('dialog', (d) => { question = d.message(); d.dismiss(); });
  await deleteSelected.click();
  await page.waitForTimeout(300);
  assert.match(question, /2 รายการ/);
  assert.equal(await rows.count(), 2, 'cancel keeps the rows');

  await clearFlash(page);
  page.once('dialog', (d) => d.accept());
  await deleteSelected.click();
  assert.equal(await flashText('success'), 'ลบโปรโมชั่น 2 รายการเรียบร้อยแล้ว');
  await page.waitForFunction((name) => ![...document.querySelectorAll('#promo-list tr')].some((r) => r.textContent.includes(name)), promoName);
  assert.deepEqual(server.query('CONFIG', "SELECT PN_ID FROM NEWQZT_PROMOTION_NEWS WHERE PN_NAME = '" + promoName + "'"), []);
  await assertAccessible(page, 'promotions after deleting');
  browser.assertClean();
});

test('news: create with images, edit replacing one image, see the change', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main_news.html');
  await assertAccessible(page, 'news');
  const form = page.locator('#news-form');
  const groups = await form.locator('#news-status option').evaluateAll((os) => os.map((o) => ({ v: o.value, t: o.textContent.trim() })));
  const types = await form.locator('#news-type option').evaluateAll((os) => os.map((o) => ({ v: o.value, t: o.textContent.trim() })));
  assert.ok(groups.length > 0 && groups[0].v !== '', 'news groups offered');
  assert.ok(types.length > 0 && types[0].v !== '', 'news types offered');
  assert.ok(!groups.some((g) => g.v === 'P'), 'the promotion code is not a news group');
  const group = groups[groups.length - 1];
  const type = types[types.length - 1];

  // Five images are refused before sending.
  await form.getByLabel('หัวข้อข่าว').fill(newsName);
  await form.getByLabel('รูปภาพข่าว').setInputFiles([1, 2, 3, 4, 5].map((n) =>
    ({ name: 'n' + n + '.png', mimeType: 'image/png', buffer: pngImage(n * 40, 0, 0) })));
  await form.getByRole('button', { name: 'บันทึกข่าว' }).click();
  assert.match(await form.locator('#news-images-feedback').innerText(), /ไม่เกิน 4 รูป/);

  await form.getByLabel('รายละเอียดโดยย่อ').fill('สรุปข่าวสำหรับทดสอบ');
  await form.getByLabel('วันที่').fill('2025-01-05');
  await form.getByLabel('เวลา').fill('09:30');
  await form.getByLabel('กลุ่มข่าว').selectOption(group.v);
  await form.getByLabel('ประเภทข่าว').selectOption(type.v);
  await form.getByLabel('เนื้อหาย่อหน้าที่ 1').fill('ย่อหน้าแรก <b>ไม่ใช่ตัวหนา</b>');
  await form.getByLabel('รูปภาพข่าว').setInputFiles([
    { name: 'news-a-' + tag + '.png', mimeType: 'image/png', buffer: pngImage(10, 120, 10) },
    { name: 'news-b-' + tag + '.png', mimeType: 'image/png', buffer: pngImage(10, 10, 120) },
    { name: 'news-c-' + tag + '.png', mimeType: 'image/png', buffer: pngImage(120, 120, 10) },
  ]);
  await form.getByRole('button', { name: 'บันทึกข่าว' }).click();
  assert.equal(await flashText('success'), 'บันทึกข้อมูลข่าวเสร็จเรียบร้อยแล้ว');

  const row = page.locator('#news-table tbody tr', { hasText: newsName });
  await row.waitFor();
  assert.equal(await row.count(), 1);
  const rowText = await row.innerText();
  for (const want of ['5 มกราคม 2568', '09:30:00 น.', group.t, type.t, staff.FNAME, 'สรุปข่าวสำหรับทดสอบ']) {
    assert.ok(rowText.includes(want), want + ' in ' + rowText);
  }
  await row.locator('summary').click();
  assert.ok((await row.innerText()).includes('ย่อหน้าแรก <b>ไม่ใช่ตัวหนา</b>'), 'markup typed by staff shows as text');
  const srcs = async () => Object.fromEntries(await row.locator('img[data-slot]').evaluateAll((imgs) =>
    imgs.map((i) => [i.dataset.slot, i.getAttribute('src')])));
  const before = await srcs();
  assert.deepEqual(Object.keys(before).sort(), ['1', '2', '3']);
  assert.match(before['1'], /^\/images\/news\/sized\/news_\d+_0_news-a-[^/]*\.320\.jpg$/);
  assert.match(before['3'], /^\/images\/news\/sized\/news_\d+_2_news-c-[^/]*\.320\.jpg$/);
  await screenshots(page, 'news');

  // Edit: new title, slot 2 replaced, the other slots kept.
  await row.getByRole('button', { name: /แก้ไข/ }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  assert.equal(await dialog.getByLabel('หัวข้อข่าว').inputValue(), newsName);
  assert.equal(await dialog.getByLabel('กลุ่มข่าว').inputValue(), group.v);
  assert.equal(await dialog.getByLabel('ประเภทข่าว').inputValue(), type.v);
  const slotState = (n) => dialog.locator('[data-slot-card="' + n + '"] [data-slot-state]');
  for (const n of [1, 2, 3]) assert.equal(await slotState(n).innerText(), 'ใช้รูปเดิม');
  assert.match(await slotState(4).innerText(), /ยังไม่มีรูป/);
  await assertAccessible(page, 'news edit dialog');
  await screenshots(page, 'news-edit');

  const newName = newsName + ' (แก้ไข)';
  await dialog.getByLabel('หัวข้อข่าว').fill(newName);
  await dialog.getByLabel('เลือกไฟล์ใหม่สำหรับรูปที่ 2').setInputFiles(
    { name: 'news-new-' + tag + '.png', mimeType: 'image/png', buffer: pngImage(250, 200, 0, 10, 10) });
  assert.match(await slotState(2).innerText(), /^จะแทนที่ด้วยไฟล์ใหม่: news-new-/);
  // Choosing and then keeping slot 3 sends nothing for it.
  await dialog.getByLabel('เลือกไฟล์ใหม่สำหรับรูปที่ 3').setInputFiles(
    { name: 'not-sent.png', mimeType: 'image/png', buffer: pngImage(1, 2, 3) });
  await dialog.locator('[data-slot-card="3"]').getByRole('button', { name: /ใช้รูปเดิม/ }).click();
  assert.equal(await slotState(3).innerText(), 'ใช้รูปเดิม');

  await clearFlash(page);
  await dialog.getByRole('button', { name: 'บันทึกการแก้ไข' }).click();
  assert.equal(await flashText('success'), 'แก้ไขข้อมูลข่าวเรียบร้อยแล้ว');
  await dialog.waitFor({ state: 'hidden' });

  const edited = page.locator('#news-table tbody tr', { hasText: newName });
  await edited.waitFor();
  const after = Object.fromEntries(await edited.locator('img[data-slot]').evaluateAll((imgs) =>
    imgs.map((i) => [i.dataset.slot, i.getAttribute('src')])));
  assert.equal(after['1'], before['1']);
  assert.equal(after['3'], before['3']);
  assert.notEqual(after['2'], before['2']);
  assert.match(after['2'], /^\/images\/news\/sized\/news_upd_\d+_2_news-new-[^/]*\.320\.jpg$/);
  assert.equal(after['4'], undefined, 'an empty slot stays empty');
  const img2 = edited.locator('img[data-slot="2"]');
  await img2.evaluate((el) => el.decode());
  assert.equal(await img2.evaluate((el) => el.naturalWidth), 10);
  // The edit stamp as the other columns show theirs: first name, Thai date, time in น.
  const editedText = await edited.locator('[data-field="edited"]').innerText();
  assert.ok(editedText.includes(staff.FNAME) && editedText.includes(thaiDate(new Date())), 'edit stamp: ' + editedText);
  assert.match(editedText, /\d{2}:\d{2}:\d{2} น\./);
  assert.deepEqual(server.query('CONFIG', "SELECT US_NAMEEDIT FROM NEWQZT_PROMOTION_NEWS WHERE PN_NAME = '" + newName.replace(/'/g, "''") + "'"),
    [{ US_NAMEEDIT: USER }]);
  assert.ok(!fs.readdirSync(path.join(server.siteDir, 'images', 'news')).some((f) => f.includes('not-sent')));
  browser.assertClean();
});

test('catalogue: brands, families with stock totals, prices; filter by brand and by text', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main_motorcycle_fuel.html');
  await assertAccessible(page, 'catalogue');
  const rows = page.locator('[data-model-row]');
  const total = await rows.count();
  assert.ok(total > 0, 'catalogue rows in the demo data');
  // Prices are written with separators and two decimals.
  const prices = await page.locator('[data-model-row] .price').allInnerTexts();
  assert.ok(prices.every((p) => /^-?\d{1,3}(,\d{3})*\.\d{2}$|^-?\d+\.\d{2}$/.test(p.trim())), prices.join(' | '));
  // Every family's total is the sum of its rows' stock.
  const families = await page.locator('[data-family]').evaluateAll((fs) => fs.map((f) => ({
    total: (f.querySelector('.card-header') || f).textContent.match(/คงเหลือรวม (-?\d+) คัน/),
    sum: [...f.querySelectorAll('[data-model-row] td:last-child')].reduce((a, td) => a + Number(td.textContent), 0),
  })));
  for (const f of families) if (f.total) assert.equal(Number(f.total[1]), f.sum);
  await screenshots(page, 'catalogue');

  const visible = () => rows.evaluateAll((rs) => rs.filter((r) => !r.hidden && r.offsetParent !== null).map((r) => ({
    brand: r.dataset.brand, text: r.textContent })));
  const brands = await page.locator('#cat-brand option').evaluateAll((os) => os.map((o) => o.value).filter(Boolean));
  const rowBrands = await rows.evaluateAll((rs) => rs.map((r) => r.dataset.brand));
  const brand = brands.find((b) => rowBrands.includes(b));
  assert.ok(brand, 'a brand of the list has models');

  await page.getByLabel('แบรนด์').selectOption(brand);
  const byBrand = await visible();
  assert.ok(byBrand.length > 0 && byBrand.every((r) => r.brand === brand));
  assert.equal(byBrand.length, rowBrands.filter((b) => b === brand).length);
  assert.match(await page.locator('#cat-summary').innerText(), new RegExp('แสดง ' + byBrand.length + ' รุ่น'));

  const code = (await page.locator('[data-model-row]:visible code').first().innerText()).trim();
  await page.getByLabel('ค้นหารุ่น').fill(code.toLowerCase());
  const byText = await visible();
  assert.ok(byText.length > 0 && byText.every((r) => r.text.toLowerCase().includes(code.toLowerCase())));

  await page.getByLabel('ค้นหารุ่น').fill('ไม่มีรุ่นนี้แน่นอน-' + tag);
  assert.equal((await visible()).length, 0);
  await page.locator('#cat-empty').waitFor({ state: 'visible' });

  await page.getByRole('button', { name: 'ล้างตัวกรอง' }).click();
  await page.waitForFunction((n) => [...document.querySelectorAll('[data-model-row]')].filter((r) => r.offsetParent !== null).length === n, total);
  browser.assertClean();
});

test('every kind of API reply is shown in Thai and the list reloads', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main_promotion.html');
  const form = page.locator('#promotion-form');
  const fill = async () => {
    await form.getByLabel('ชื่อโปรโมชั่น').fill('ทดสอบข้อความ');
    await form.getByLabel('รูปโปรโมชั่น').setInputFiles({ name: 'x.png', mimeType: 'image/png', buffer: pngImage(1, 1, 1) });
  };
  const cases = [
    { name: 'Thai failure message of the server',
      reply: { status: 200, contentType: 'application/json', body: '{"message":"ไม่สามารถบันทึกข้อมูลได้ กรุณาลองใหม่","success":false}\n' },
      kind: 'danger', want: 'ไม่สามารถบันทึกข้อมูลได้ กรุณาลองใหม่' },
    { name: 'known English message',
      reply: { status: 200, contentType: 'application/json', body: '{"message":"Database error","success":false}\n' },
      kind: 'danger', want: 'ฐานข้อมูลขัดข้อง กรุณาลองใหม่อีกครั้ง' },
    { name: 'plain-text 405',
      reply: { status: 405, contentType: 'text/plain; charset=utf-8', body: 'Method not allowed\n' },
      kind: 'danger', want: 'ระบบไม่รองรับวิธีการส่งข้อมูลนี้' },
    { name: 'plain-text 500 with an English parser error',
      reply: { status: 500, contentType: 'text/plain; charset=utf-8', body: 'multipart: NextPart: EOF\n' },
      kind: 'danger', want: 'บันทึกโปรโมชั่นไม่สำเร็จ (รหัสข้อผิดพลาด 500)' },
    { name: 'success without a message',
      reply: { status: 200, contentType: 'application/json', body: '{"success":true}\n' },
      kind: 'success', want: 'บันทึกโปรโมชั่นเรียบร้อยแล้ว' },
  ];
  for (const c of cases) {
    await page.route('**/api/promotion/save', (route) => route.fulfill(c.reply));
    await clearFlash(page);
    await fill();
    const reloaded = page.waitForRequest((r) => r.url().endsWith('/backend_setting/main_promotion.html') && r.method() === 'GET');
    await form.getByRole('button', { name: 'บันทึกโปรโมชั่น' }).click();
    assert.equal(await flashText(c.kind), c.want, c.name);
    await reloaded;
    if (c.kind === 'danger') {
      assert.equal(await form.getByLabel('ชื่อโปรโมชั่น').inputValue(), 'ทดสอบข้อความ', 'a failure keeps the form: ' + c.name);
    }
    await page.unroute('**/api/promotion/save');
  }

  // The delete endpoint's rollback message, and a network failure.
  const anyRow = page.locator('#promo-table tbody tr').first();
  if (await anyRow.count() > 0) {
    await page.route('**/api/promotion/delete', (route) => route.fulfill({ status: 200, contentType: 'application/json',
      body: '{"message":"Error deleting ID 5","success":false}\n' }));
    await clearFlash(page);
    page.once('dialog', (d) => d.accept());
    await anyRow.locator('[data-delete-id]').click();
    assert.equal(await flashText('danger'), 'ไม่สามารถลบรายการรหัส 5 ได้ ระบบจึงยกเลิกการลบทั้งหมดในครั้งนี้');
    await page.unroute('**/api/promotion/delete');
  }
  await page.route('**/api/promotion/save', (route) => route.abort('connectionrefused'));
  await clearFlash(page);
  await fill();
  await form.getByRole('button', { name: 'บันทึกโปรโมชั่น' }).click();
  assert.match(await flashText('danger'), /ไม่สามารถติดต่อเซิร์ฟเวอร์ได้/);
  await page.unroute('**/api/promotion/save');
  await assertAccessible(page, 'promotions with an error message');
  browser.assertClean();
});

test('logging out ends the session: the guard sends the browser back to the login page', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main.html');
  await Promise.all([page.waitForURL('**/backend_setting/index.html'),
    page.locator('header').getByRole('link', { name: 'ออกจากระบบ' }).click()]);
  for (const p of ['/backend_setting/main.html', '/backend_setting/main_news.html', '/backend_setting/main_motorcycle_fuel.html']) {
    await page.goto(server.baseUrl + p);
    assert.equal(new URL(page.url()).pathname, '/backend_setting/index.html', p);
  }
  // An API call after the logout tells the user to log in again.
  const reply = await page.evaluate(async () => {
    const r = await window.fetch('/api/promotion/toggle-status', { method: 'POST', body: '{"id":1,"status":"O"}' });
    return { redirected: r.redirected, path: new URL(r.url).pathname };
  });
  assert.deepEqual(reply, { redirected: true, path: '/backend_setting/index.html' });
  browser.assertClean();
});
