// Staff control what they publish, on a phone and on a desktop: a phone photo chosen in
// the page goes out shrunk (unless the original is asked for), a promotion is edited in its
// dialog (title and picture) and keeps its id, and a portrait poster's list thumbnail shows
// the whole poster.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('./server');
const { openBrowser, login, clearFlash, VIEWPORTS } = require('./helpers');
const { phonePhoto } = require('./photos');

const SHRUNK_LIMIT = 1024 * 1024;

let server;
let browser;
let page;
let photo;
let poster;

before(async () => {
  server = await startServer({
    prepareDb(db, runSql) { runSql(db.CONFIG, "DELETE FROM NEWQZT_PROMOTION_NEWS WHERE PN_STATUS = 'P';"); },
  });
  browser = await openBrowser(server);
  page = browser.page;
  photo = await phonePhoto(page, 3);
  assert.ok(photo.length > 2e6, 'a phone photo weighs what one does: ' + photo.length);
  // A 1080×1350 portrait poster.
  const b64 = await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 1080;
    c.height = 1350;
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#c00';
    ctx.fillRect(0, 0, 1080, 1350);
    ctx.fillStyle = '#ff0';
    ctx.fillRect(0, 0, 1080, 120);
    ctx.fillRect(0, 1230, 1080, 120);
    const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.9));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  });
  poster = Buffer.from(b64, 'base64');
  await login(page, server);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// Saves a promotion through the page's form; returns the size of the request body sent.
async function saveThroughForm(name, file, original) {
  await page.goto(server.baseUrl + '/backend_setting/main_promotion.html');
  await page.getByLabel('ชื่อโปรโมชั่น', { exact: true }).first().fill(name);
  await page.locator('#promo-images').setInputFiles(file);
  if (original) await page.locator('#promo-original').check();
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/promotion/save') && r.method() === 'POST');
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/promotion/save'));
  await page.getByRole('button', { name: 'บันทึกโปรโมชั่น' }).click();
  const request = await sent;
  const reply = await (await answered).json();
  assert.equal(reply.success, true, JSON.stringify(reply));
  await page.locator('#flash [data-flash="success"]').waitFor();
  return (request.postDataBuffer() || Buffer.alloc(0)).length;
}

function newestPromotion() {
  return server.query('CONFIG', "SELECT PN_ID, PN_NAME, PN_IMG_1 FROM NEWQZT_PROMOTION_NEWS WHERE PN_STATUS = 'P' ORDER BY PN_ID DESC")[0];
}

for (const size of [VIEWPORTS.phone, VIEWPORTS.desktop]) {
  test(`a phone photo goes out shrunk unless the original is asked for (${size.width}px)`, async (t) => {
    await page.setViewportSize(size);
    const file = { name: 'IMG_20250413.jpg', mimeType: 'image/jpeg', buffer: photo };
    const shrunk = await saveThroughForm('โปรย่อรูป ' + size.width, file, false);
    assert.ok(shrunk <= SHRUNK_LIMIT, 'request body ' + shrunk + ' bytes');
    t.diagnostic('a ' + photo.length + '-byte 4000x3000 photo went out as a ' + shrunk + '-byte request');
    const row = newestPromotion();
    assert.match(row.PN_IMG_1, /_0_IMG_20250413\.jpg$/);
    // Upright (the orientation was applied before sending) and at most 2560 px long.
    const dims = await page.evaluate(async (url) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      return [img.naturalWidth, img.naturalHeight];
    }, '/images/promotions/' + encodeURIComponent(row.PN_IMG_1));
    assert.deepEqual(dims, [1920, 2560]);
    await clearFlash(page);

    const whole = await saveThroughForm('โปรต้นฉบับ ' + size.width, file, true);
    assert.ok(whole > photo.length, 'the original went out whole: ' + whole);
    await clearFlash(page);
  });
}

test('a promotion is edited in its dialog: title and picture, same id', async () => {
  for (const size of [VIEWPORTS.phone, VIEWPORTS.desktop]) {
    await page.setViewportSize(size);
    await saveThroughForm('ก่อนแก้ ' + size.width, { name: 'before.jpg', mimeType: 'image/jpeg', buffer: poster }, false);
    const before = newestPromotion();
    await clearFlash(page);
    await page.locator(`#promo-edit-${before.PN_ID}`).click();
    const dialog = page.locator('#promo-edit-modal');
    await dialog.waitFor({ state: 'visible' });
    // Once fully shown the dialog puts the focus on its title: text typed before that would
    // land in whichever field has the focus then (on a busy machine, the title).
    await page.waitForFunction(() =>
      document.activeElement?.name === 'PN_NAME' && document.activeElement.closest('#promo-edit-modal') !== null);
    // The current picture is previewed from its sized copy.
    const preview = await dialog.locator('[data-slot-preview]').getAttribute('src');
    assert.match(preview, /\/images\/promotions\/sized\/.+\.640\.jpg$/);
    await dialog.getByLabel('ชื่อโปรโมชั่น').fill('หลังแก้ ' + size.width);
    await dialog.getByLabel(/รายละเอียด/).fill('รายละเอียดใหม่ ' + size.width);
    await dialog.locator('#promo-edit-img').setInputFiles({ name: 'after.jpg', mimeType: 'image/jpeg', buffer: photo });
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/promotion/update'));
    await dialog.getByRole('button', { name: 'บันทึกการแก้ไข' }).click();
    const reply = await (await answered).json();
    assert.equal(reply.success, true, JSON.stringify(reply));
    await dialog.waitFor({ state: 'hidden' });
    const after = server.query('CONFIG', 'SELECT PN_ID, PN_NAME, PN_DETAIL, PN_IMG_1 FROM NEWQZT_PROMOTION_NEWS WHERE PN_ID = ' +
      before.PN_ID)[0];
    assert.equal(after.PN_NAME, 'หลังแก้ ' + size.width);
    assert.equal(after.PN_DETAIL, 'รายละเอียดใหม่ ' + size.width);
    assert.match(after.PN_IMG_1, /_0_after\.jpg$/);
    await page.locator(`tr[data-promo-id="${before.PN_ID}"] td.cell-title`, { hasText: 'หลังแก้ ' + size.width }).waitFor();
    const old = await fetch(server.baseUrl + '/images/promotions/' + encodeURIComponent(before.PN_IMG_1));
    assert.equal(old.status, 404, 'the replaced picture left the site');
    await clearFlash(page);
  }
});

test('the list thumbnail of a portrait poster shows the whole poster', async () => {
  await page.setViewportSize(VIEWPORTS.desktop);
  await saveThroughForm('โปสเตอร์แนวตั้ง', { name: 'poster.jpg', mimeType: 'image/jpeg', buffer: poster }, false);
  const row = newestPromotion();
  // Wait for its sized copies, then look at the thumbnail as it is drawn.
  const deadline = Date.now() + 60000;
  for (;;) {
    const r = await fetch(server.baseUrl + '/images/promotions/sized/' + encodeURIComponent(row.PN_IMG_1) + '.320.jpg');
    if (r.status === 200) break;
    if (Date.now() > deadline) throw new Error('no sized copy of the poster');
    await new Promise((r2) => setTimeout(r2, 300));
  }
  await page.goto(server.baseUrl + '/backend_setting/main_promotion.html');
  const img = page.locator(`tr[data-promo-id="${row.PN_ID}"] img.thumb`);
  await img.waitFor();
  const shown = await img.evaluate(async (el) => {
    await el.decode();
    const box = el.getBoundingClientRect();
    return { src: el.currentSrc, fit: getComputedStyle(el).objectFit, w: el.naturalWidth, h: el.naturalHeight,
      boxW: box.width, boxH: box.height };
  });
  assert.match(shown.src, /\/sized\/.+\.320\.jpg$/, 'the thumbnail comes from a sized copy');
  assert.equal(shown.fit, 'contain');
  assert.deepEqual([shown.w, shown.h], [320, 400]);
  // Fitted whole: the drawn picture's height is the box's, its width less than the box's.
  const scale = Math.min(shown.boxW / shown.w, shown.boxH / shown.h);
  assert.ok(shown.h * scale <= shown.boxH + 0.5 && shown.w * scale <= shown.boxW + 0.5);
  assert.ok(shown.w * scale < shown.boxW, 'a portrait poster leaves room at the sides rather than being cut');
});
