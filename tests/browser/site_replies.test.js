// What staff are told when a request fails: every failing reply of the content API ends in a
// failure message (never "saved"), a switch whose change failed shows the real state again,
// uploads show their progress and can be cancelled, files that are not pictures are refused
// before sending, and with the server stopped in the middle of the work nothing claims success.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('./server');
const { openBrowser, login, assertAccessibleBoth, clearFlash, pngImage } = require('./helpers');

let server;
let browser;
let page;

before(async () => {
  server = await startServer();
  browser = await openBrowser(server);
  page = browser.page;
  await login(page, server);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const flashes = () => page.locator('#flash [data-flash]').evaluateAll((els) =>
  els.map((e) => ({ kind: e.dataset.flash, text: e.textContent.trim() })));

// The flash region once the reply and the reload after it are over.
async function settledFlash() {
  await page.locator('#flash [data-flash]').first().waitFor();
  await page.waitForTimeout(400);
  return flashes();
}

function openCount(kind) {
  const status = kind === 'P' ? "PN_STATUS = 'P'" : "PN_STATUS <> 'P'";
  return server.query('CONFIG', 'SELECT COUNT(*) AS n FROM NEWQZT_PROMOTION_NEWS WHERE ' + status)[0].n;
}

// Failing replies of the toggle endpoint, one per way a reply can fail.
const FAILING_REPLIES = [
  { name: 'no connection', abort: 'connectionrefused', want: /ไม่สามารถติดต่อเซิร์ฟเวอร์ได้/ },
  { name: '500 plain text', reply: { status: 500, contentType: 'text/plain; charset=utf-8', body: 'Internal Server Error\n' },
    want: /ไม่สำเร็จ \(รหัสข้อผิดพลาด 500\)/ },
  { name: '200 with an HTML body', reply: { status: 200, contentType: 'text/html', body: '<html><body>ok</body></html>' },
    want: /ไม่สำเร็จ/ },
  { name: '200 with a cut-off JSON body', reply: { status: 200, contentType: 'application/json', body: '{"succ' },
    want: /ไม่สำเร็จ/ },
  { name: '200 with success false', reply: { status: 200, contentType: 'application/json', body: '{"message":"Database error","success":false}\n' },
    want: /^ฐานข้อมูลขัดข้อง/ },
  { name: '503 with success true', reply: { status: 503, contentType: 'application/json', body: '{"success":true}\n' },
    want: /รหัสข้อผิดพลาด 503/ },
];

test('a switch whose change fails returns to its state, keeps the focus and says why', async () => {
  for (const width of [390, 1366]) {
    await page.setViewportSize({ width, height: width === 390 ? 844 : 900 });
    await page.goto(server.baseUrl + '/backend_setting/main_promotion.html');
    const sw = page.locator('#promo-table tbody tr').first().getByRole('switch');
    const id = await sw.getAttribute('data-toggle-id');
    const was = await sw.isChecked();
    for (const c of FAILING_REPLIES) {
      await page.route('**/api/promotion/toggle-status', (route) => (c.abort ? route.abort(c.abort) : route.fulfill(c.reply)));
      await clearFlash(page);
      await sw.focus();
      await page.keyboard.press('Space');
      const shown = await settledFlash();
      assert.equal(shown.length, 1, c.name + ': one message, not replaced: ' + JSON.stringify(shown));
      assert.equal(shown[0].kind, 'danger', c.name);
      assert.match(shown[0].text, c.want, c.name);
      const again = page.locator('#promo-switch-' + id);
      assert.equal(await again.isChecked(), was, c.name + ': the switch shows the real state again');
      assert.equal((await page.locator('label[for="promo-switch-' + id + '"] [data-switch-text]').innerText()).trim(),
        was ? 'เปิด' : 'ปิด', c.name + ': the label agrees');
      assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'promo-switch-' + id,
        c.name + ': the focus stays on the switch');
      await page.unroute('**/api/promotion/toggle-status');
    }
    const row = server.query('CONFIG', 'SELECT PN_STATUSCLOSE FROM NEWQZT_PROMOTION_NEWS WHERE PN_ID = ' + Number(id));
    assert.equal(row[0].PN_STATUSCLOSE, was ? 'O' : 'C', 'nothing changed in the database');
  }
  await page.setViewportSize({ width: 1366, height: 900 });
  browser.assertClean();
});

test('failing saves and deletes are failures; the form keeps what was typed and unlocks', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main_news.html');
  const form = page.locator('#news-form');
  for (const c of FAILING_REPLIES) {
    await page.route('**/api/news/save', (route) => (c.abort ? route.abort(c.abort) : route.fulfill(c.reply)));
    await clearFlash(page);
    await form.getByLabel('หัวข้อข่าว').fill('ข่าวที่ไม่ควรบันทึก');
    await form.getByRole('button', { name: 'บันทึกข่าว' }).click();
    const shown = await settledFlash();
    assert.deepEqual(shown.map((f) => f.kind), ['danger'], c.name + ': ' + JSON.stringify(shown));
    assert.match(shown[0].text, c.want, c.name);
    assert.equal(await form.getByLabel('หัวข้อข่าว').inputValue(), 'ข่าวที่ไม่ควรบันทึก', c.name);
    assert.equal(await form.getByLabel('หัวข้อข่าว').isEnabled(), true, c.name + ': the form is unlocked');
    assert.equal(await page.locator('[data-upload-progress]').count(), 0, c.name + ': the progress bar is gone');
    await page.unroute('**/api/news/save');
  }
  // Deleting a news row through a failing endpoint.
  const row = page.locator('#news-table tbody tr').first();
  const newsId = await row.getAttribute('data-news-id');
  await page.route('**/api/promotion/delete', (route) => route.fulfill(FAILING_REPLIES[1].reply));
  await clearFlash(page);
  page.once('dialog', (d) => d.accept());
  await row.locator('[data-delete-id]').click();
  const shown = await settledFlash();
  assert.deepEqual(shown.map((f) => f.kind), ['danger']);
  await page.unroute('**/api/promotion/delete');
  assert.equal(server.query('CONFIG', 'SELECT COUNT(*) AS n FROM NEWQZT_PROMOTION_NEWS WHERE PN_ID = ' + Number(newsId))[0].n, 1);
  browser.assertClean();
});

test('news rows open, close and delete through the promotion endpoints, with the focus kept', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main_news.html');
  const row = page.locator('#news-table tbody tr').first();
  const id = await row.getAttribute('data-news-id');
  const sw = page.locator('#news-switch-' + id);
  const was = await sw.isChecked();
  await clearFlash(page);
  await sw.focus();
  await page.keyboard.press('Space');
  const shown = await settledFlash();
  assert.deepEqual(shown, [{ kind: 'success', text: was ? 'ปิดการแสดงผลข่าวแล้ว' : 'เปิดการแสดงผลข่าวแล้ว' }]);
  assert.equal(server.query('CONFIG', 'SELECT PN_STATUSCLOSE AS s FROM NEWQZT_PROMOTION_NEWS WHERE PN_ID = ' + Number(id))[0].s,
    was ? 'C' : 'O');
  assert.equal(await page.locator('#news-switch-' + id).isChecked(), !was);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'news-switch-' + id, 'focus back on the switch');

  // Delete it: the row goes, the focus moves to the delete button of the row now in its place.
  const before = openCount('N');
  const name = await row.locator('[data-field="name"]').innerText();
  await clearFlash(page);
  page.once('dialog', (d) => d.accept());
  await page.locator('#news-delete-' + id).click();
  assert.equal((await settledFlash())[0].kind, 'success');
  await page.locator('#news-table tr[data-news-id="' + id + '"]').waitFor({ state: 'detached' });
  assert.equal(openCount('N'), before - 1);
  assert.ok(!(await page.locator('#news-list').innerText()).includes(name));
  assert.match(await page.evaluate(() => document.activeElement.id), /^news-delete-\d+$/, 'focus on the next row');
  browser.assertClean();
});

test('a file that is not a picture is refused in Thai before anything is sent; chosen pictures show', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main_promotion.html');
  const form = page.locator('#promotion-form');
  let sent = 0;
  await page.route('**/api/promotion/save', (route) => { sent++; return route.abort(); });
  await form.getByLabel('ชื่อโปรโมชั่น').fill('ไฟล์ข้อความ');
  await form.getByLabel('รูปโปรโมชั่น').setInputFiles([
    { name: 'good.png', mimeType: 'image/png', buffer: pngImage(1, 200, 1) },
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('ไม่ใช่รูป') },
    // a text file under a picture's name is found out by its bytes
    { name: 'fake.jpg', mimeType: 'image/jpeg', buffer: Buffer.from('hello, not a jpeg') },
  ]);
  const feedback = page.locator('#promo-images-feedback');
  await page.waitForFunction(() => document.getElementById('promo-images').getAttribute('aria-invalid') === 'true');
  assert.match(await feedback.innerText(), /ไม่ใช่รูปภาพ: notes\.txt, fake\.jpg/);
  // Previews: the picture shown, the others marked.
  assert.equal(await page.locator('#promo-previews img.preview-thumb').count(), 1);
  await page.locator('#promo-previews img').evaluate((img) => img.decode());
  assert.equal(await page.locator('#promo-previews img').evaluate((img) => img.naturalWidth), 8);
  assert.equal(await page.locator('#promo-previews .preview-bad').count(), 2);
  await assertAccessibleBoth(page, 'promotion form with previews');
  await form.getByRole('button', { name: 'บันทึกโปรโมชั่น' }).click();
  await page.waitForTimeout(300);
  assert.equal(sent, 0, 'nothing sent');
  assert.match(await feedback.innerText(), /ไม่ใช่รูปภาพ/);

  // The news edit dialog checks its slots the same way.
  await page.goto(server.baseUrl + '/backend_setting/main_news.html');
  await page.locator('#news-table tbody tr').first().getByRole('button', { name: /แก้ไข/ }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await dialog.getByLabel('เลือกไฟล์ใหม่สำหรับรูปที่ 1').setInputFiles({ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await dialog.locator('[data-slot-card="1"] [data-slot-state]').filter({ hasText: 'ไม่ใช่รูปภาพ' }).waitFor();
  await page.route('**/api/news/update', (route) => { sent++; return route.abort(); });
  await dialog.getByRole('button', { name: 'บันทึกการแก้ไข' }).click();
  await page.waitForTimeout(300);
  assert.equal(sent, 0, 'the edit is not sent either');
  assert.match(await dialog.locator('#edit-img-1-feedback').innerText(), /"a\.txt" ไม่ใช่รูปภาพ/);
  await page.unroute('**/api/promotion/save');
  await page.unroute('**/api/news/update');
  browser.assertClean();
});

test('an upload shows its progress, locks the form, warns before leaving and can be cancelled', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main_promotion.html');
  const cdp = await page.context().newCDPSession(page);
  // A slow line: 6 MB at 256 KB/s, some 24 s, long enough to look at it and cancel.
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 20, downloadThroughput: -1,
    uploadThroughput: 256 * 1024 });
  const form = page.locator('#promotion-form');
  const big = Buffer.concat([pngImage(9, 9, 9), Buffer.alloc(6 * 1024 * 1024, 7)]);
  const countBefore = openCount('P');
  await form.getByLabel('ชื่อโปรโมชั่น').fill('อัปโหลดช้า');
  await form.getByLabel('รูปโปรโมชั่น').setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: big });
  await form.getByRole('button', { name: 'บันทึกโปรโมชั่น' }).click();

  const bar = page.locator('[data-upload-progress] progress');
  await bar.waitFor();
  await page.waitForFunction(() => {
    const p = document.querySelector('[data-upload-progress] progress');
    return p && p.value > 0 && p.value < 100;
  });
  const pct = await page.locator('[data-upload-percent]').innerText();
  assert.match(pct, /^\d{1,2}%$/);
  assert.equal(await form.getByLabel('ชื่อโปรโมชั่น').isDisabled(), true, 'fields locked');
  assert.equal(await form.getByRole('button', { name: 'บันทึกโปรโมชั่น' }).isDisabled(), true);
  const cancel = page.getByRole('button', { name: 'ยกเลิกการอัปโหลด' });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'ยกเลิกการอัปโหลด', 'focus on cancel');
  await assertAccessibleBoth(page, 'promotions during an upload');

  // Leaving asks first; staying keeps the upload going.
  let asked = '';
  page.once('dialog', (d) => { asked = d.type(); d.dismiss(); });
  await page.evaluate(() => { location.href = '/backend_setting/main.html'; });
  await page.waitForTimeout(300);
  assert.equal(asked, 'beforeunload');
  assert.match(page.url(), /main_promotion\.html$/);

  await cancel.click();
  const shown = await settledFlash();
  assert.deepEqual(shown, [{ kind: 'danger', text: 'ยกเลิกการอัปโหลดแล้ว ข้อมูลยังไม่ถูกบันทึก' }]);
  assert.equal(await form.getByLabel('ชื่อโปรโมชั่น').isEnabled(), true);
  assert.equal(await form.getByLabel('ชื่อโปรโมชั่น').inputValue(), 'อัปโหลดช้า');
  assert.equal(await page.locator('[data-upload-progress]').count(), 0);
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await page.waitForTimeout(500);
  assert.equal(openCount('P'), countBefore, 'nothing saved');
  // No warning once the upload is over.
  await page.goto(server.baseUrl + '/backend_setting/main.html');
  browser.assertClean();
});

test('with the server stopped in the middle of the work, nothing claims success', async () => {
  await page.goto(server.baseUrl + '/backend_setting/main_promotion.html');
  const sw = page.locator('#promo-table tbody tr').first().getByRole('switch');
  const id = await sw.getAttribute('data-toggle-id');
  const was = await sw.isChecked();
  await server.stop();

  await clearFlash(page);
  await sw.focus();
  await page.keyboard.press('Space');
  let shown = await settledFlash();
  await page.waitForTimeout(600);
  shown = await flashes();
  assert.equal(shown.length, 1, JSON.stringify(shown));
  assert.equal(shown[0].kind, 'danger');
  assert.match(shown[0].text, /ไม่สามารถติดต่อเซิร์ฟเวอร์ได้ จึงยังไม่ได้บันทึก/);
  assert.equal(await page.locator('#promo-switch-' + id).isChecked(), was);
  assert.equal(await page.locator('#promo-switch-' + id).isEnabled(), true);
  assert.equal((await page.locator('label[for="promo-switch-' + id + '"] [data-switch-text]').innerText()).trim(), was ? 'เปิด' : 'ปิด');

  // Deleting one row.
  await clearFlash(page);
  page.once('dialog', (d) => d.accept());
  await page.locator('#promo-table tbody tr').first().locator('[data-delete-id]').click();
  shown = await settledFlash();
  assert.deepEqual(shown.map((f) => f.kind), ['danger']);
  assert.equal(await page.locator('#promo-table tr[data-promo-id="' + id + '"]').count(), 1, 'the row is still listed');

  // Saving a promotion with a picture.
  const form = page.locator('#promotion-form');
  await clearFlash(page);
  await form.getByLabel('ชื่อโปรโมชั่น').fill('บันทึกตอนเซิร์ฟเวอร์หยุด');
  await form.getByLabel('รูปโปรโมชั่น').setInputFiles({ name: 'p.png', mimeType: 'image/png', buffer: pngImage(3, 3, 3) });
  await form.getByRole('button', { name: 'บันทึกโปรโมชั่น' }).click();
  shown = await settledFlash();
  await page.waitForTimeout(600);
  shown = await flashes();
  assert.deepEqual(shown.map((f) => f.kind), ['danger'], JSON.stringify(shown));
  assert.match(shown[0].text, /ไม่สามารถติดต่อเซิร์ฟเวอร์ได้/);
  assert.equal(await form.getByLabel('ชื่อโปรโมชั่น').inputValue(), 'บันทึกตอนเซิร์ฟเวอร์หยุด');
  await assertAccessibleBoth(page, 'promotions with the server stopped');
  assert.deepEqual(browser.foreign, []);
});
