// Every page at both widths under the Content-Security-Policy the server sends: the policy
// is there, and the browser blocks nothing on any page (a blocked script, style, font or
// picture is reported as a violation event and on the console). Also the login page the
// throttle answers with.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('./server');
const { openBrowser, login, VIEWPORTS } = require('./helpers');

let server;
let browser;
let page;

const PUBLIC_PAGES = ['/', '/news', '/branches.html', '/backend_setting/index.html'];
const STAFF_PAGES = ['/backend_setting/main.html', '/backend_setting/main_promotion.html',
  '/backend_setting/main_news.html', '/backend_setting/main_motorcycle_fuel.html'];

before(async () => {
  server = await startServer();
  browser = await openBrowser(server);
  page = browser.page;
  // Every violation of every document, collected by the page itself.
  await browser.context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function visit(path) {
  const response = await page.goto(server.baseUrl + path, { waitUntil: 'load' });
  assert.equal(response.status(), 200, path);
  const policy = response.headers()['content-security-policy'] || '';
  assert.match(policy, /default-src 'self'/, path);
  assert.match(policy, /frame-ancestors 'none'/, path);
  assert.equal(response.headers()['x-frame-options'], 'DENY', path);
  // Fonts and pictures load after the load event at times; give them a moment.
  await page.waitForTimeout(300);
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], 'violations on ' + path);
}

test('every page at both widths runs under the policy with nothing blocked', async () => {
  for (const [kind, size] of Object.entries(VIEWPORTS)) {
    await page.setViewportSize(size);
    for (const path of PUBLIC_PAGES) await visit(path);
    await login(page, server);
    for (const path of STAFF_PAGES) await visit(path);
    await page.goto(server.baseUrl + '/logout');
    assert.equal(new URL(page.url()).pathname, '/backend_setting/index.html', kind);
  }
  browser.assertClean();
});

test('the login page the throttle answers with shows the wait and breaks no rule', async () => {
  await page.setViewportSize(VIEWPORTS.phone);
  let status = 0;
  for (let i = 0; i < 8 && status !== 429; i++) {
    await page.goto(server.baseUrl + '/backend_setting/index.html');
    await page.fill('#login-user', 'nobody-here');
    await page.fill('#login-pass', 'wrong');
    const [response] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/login'),
      page.click('#login-form button[type=submit]'),
    ]);
    status = response.status();
  }
  assert.equal(status, 429);
  await page.waitForLoadState('load');
  const text = await page.textContent('#login-throttled');
  assert.match(text, /ลองใหม่อีกครั้งใน \d+ วินาที/);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  browser.assertClean();
});
