// Helpers shared by the back-office pages.
//
// Zarvo.send() posts to the content API and turns every possible answer into one Thai
// message: the JSON envelope {"message", "success"}, a plain-text error (405/500), a redirect
// to the login page (session over), a network failure. Zarvo.report() shows that message and
// reloads the lists of the page (the parts marked data-reload-region) from the server, without
// touching forms the user is filling in.
(function () {
  'use strict';

  const LOGIN_PATH = '/backend_setting/index.html';
  const THAI = /[\u0E00-\u0E7F]/;

  // The API's English messages, in Thai.
  const KNOWN_MESSAGES = [
    [/^Method not allowed$/i, () => 'ระบบไม่รองรับวิธีการส่งข้อมูลนี้'],
    [/^Invalid request$/i, () => 'ข้อมูลที่ส่งไปไม่ถูกต้อง กรุณาลองใหม่อีกครั้ง'],
    [/^Invalid status value$/i, () => 'ค่าสถานะไม่ถูกต้อง (ใช้ได้เฉพาะเปิดหรือปิด)'],
    [/^Database error during commit$/i, () => 'ฐานข้อมูลขัดข้องระหว่างยืนยันการลบ จึงไม่มีรายการใดถูกลบ'],
    [/^Database error$/i, () => 'ฐานข้อมูลขัดข้อง กรุณาลองใหม่อีกครั้ง'],
    [/^No IDs provided$/i, () => 'ยังไม่ได้เลือกรายการที่ต้องการลบ'],
    [/^Error deleting ID (-?\d+)$/i, (m) => 'ไม่สามารถลบรายการรหัส ' + m[1] + ' ได้ ระบบจึงยกเลิกการลบทั้งหมดในครั้งนี้'],
  ];

  // The message to show: the server's own text when it is Thai, a translation of a known
  // English text, else the caller's fallback for the outcome.
  function thaiMessage(raw, ok, fallbackOk, fallbackFail) {
    const text = typeof raw === 'string' ? raw.trim() : '';
    if (text && THAI.test(text)) return text;
    for (const [re, make] of KNOWN_MESSAGES) {
      const m = text.match(re);
      if (m) return make(m);
    }
    return ok ? fallbackOk : fallbackFail;
  }

  function isLoginRedirect(res) {
    try {
      return res.redirected && new URL(res.url).pathname === LOGIN_PATH;
    } catch (e) {
      return false;
    }
  }

  // Reads one reply: {ok, raw, status, expired}.
  async function readReply(res) {
    if (isLoginRedirect(res)) return { ok: false, raw: '', status: res.status, expired: true };
    let text = '';
    try {
      text = await res.text();
    } catch (e) {
      text = '';
    }
    const type = (res.headers.get('Content-Type') || '').toLowerCase();
    if (type.includes('json')) {
      try {
        const body = JSON.parse(text);
        if (body && typeof body === 'object' && typeof body.success === 'boolean') {
          return { ok: body.success === true && res.ok, raw: typeof body.message === 'string' ? body.message : '',
                   status: res.status, expired: false };
        }
      } catch (e) { /* not the envelope: handled below as a failure */ }
    }
    // Plain-text error replies (wrong method, unreadable form) and anything unexpected.
    return { ok: false, raw: type.startsWith('text/plain') ? text : '', status: res.status, expired: false };
  }

  // Sends one request to the API. texts = {ok: 'Thai success text', fail: 'Thai failure text'}.
  // Resolves to {ok, message, expired}; never rejects.
  async function send(url, init, texts) {
    const t = Object.assign({ ok: 'ดำเนินการเรียบร้อยแล้ว', fail: 'ดำเนินการไม่สำเร็จ กรุณาลองใหม่อีกครั้ง' }, texts || {});
    let res;
    try {
      res = await fetch(url, Object.assign({ credentials: 'same-origin', cache: 'no-store' }, init));
    } catch (e) {
      return { ok: false, expired: false,
               message: 'ไม่สามารถติดต่อเซิร์ฟเวอร์ได้ กรุณาตรวจสอบการเชื่อมต่อแล้วลองใหม่อีกครั้ง' };
    }
    const r = await readReply(res);
    if (r.expired) {
      return { ok: false, expired: true, message: 'หมดเวลาการใช้งานหรือยังไม่ได้เข้าสู่ระบบ กรุณาเข้าสู่ระบบอีกครั้ง' };
    }
    const fail = r.status >= 400 ? t.fail + ' (รหัสข้อผิดพลาด ' + r.status + ')' : t.fail;
    return { ok: r.ok, expired: false, message: thaiMessage(r.raw, r.ok, t.ok, fail) };
  }

  function sendJson(url, body, texts) {
    return send(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }, texts);
  }

  // The form's fields without the file inputs left empty: a browser sends an empty file input
  // as a part with no name and no bytes, which the server would take for an image.
  function formData(form) {
    const all = new FormData(form);
    const out = new FormData();
    for (const [name, value] of all.entries()) {
      if (value instanceof File && value.name === '' && value.size === 0) continue;
      out.append(name, value);
    }
    return out;
  }

  function flashRegion() {
    let region = document.getElementById('flash');
    if (!region) {
      region = document.createElement('div');
      region.id = 'flash';
      region.className = 'flash-region';
      const main = document.getElementById('main') || document.body;
      main.prepend(region);
    }
    return region;
  }

  // Shows one message at the top of the page; kind is 'success', 'danger', 'warning' or 'info'.
  function flash(kind, text) {
    const region = flashRegion();
    const box = document.createElement('div');
    box.className = 'alert alert-' + kind + ' alert-dismissible d-flex align-items-start gap-2 shadow-sm';
    box.setAttribute('role', kind === 'success' || kind === 'info' ? 'status' : 'alert');
    box.setAttribute('data-flash', kind);
    box.tabIndex = -1;
    const icon = document.createElement('i');
    icon.className = 'bi ' + (kind === 'success' ? 'bi-check-circle-fill' : 'bi-exclamation-triangle-fill');
    icon.setAttribute('aria-hidden', 'true');
    const span = document.createElement('span');
    span.className = 'flash-text';
    span.textContent = text;
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn-close';
    close.setAttribute('aria-label', 'ปิดข้อความ');
    close.addEventListener('click', () => box.remove());
    box.append(icon, span, close);
    region.replaceChildren(box);
    return box;
  }

  // Fetches the page again and swaps in its fresh lists.
  async function reloadLists() {
    const regions = [...document.querySelectorAll('[data-reload-region][id]')];
    if (regions.length === 0) return true;
    try {
      const res = await fetch(location.pathname, { credentials: 'same-origin', cache: 'no-store' });
      if (isLoginRedirect(res)) {
        location.assign(LOGIN_PATH);
        return false;
      }
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const doc = new DOMParser().parseFromString(await res.text(), 'text/html');
      for (const region of regions) {
        const fresh = doc.getElementById(region.id);
        if (fresh) region.replaceWith(document.importNode(fresh, true));
      }
      document.dispatchEvent(new CustomEvent('zarvo:lists-reloaded'));
      return true;
    } catch (e) {
      flash('warning', 'บันทึกแล้วแต่ไม่สามารถโหลดรายการล่าสุดได้ กรุณารีเฟรชหน้านี้');
      return false;
    }
  }

  // Shows the outcome of an API call, then reloads the lists (or, when the session is over,
  // sends the user to the login page).
  async function report(result) {
    const hadFocusInList = document.activeElement && document.activeElement.closest('[data-reload-region]');
    const box = flash(result.ok ? 'success' : 'danger', result.message);
    if (result.expired) {
      setTimeout(() => location.assign(LOGIN_PATH), 2000);
      return;
    }
    await reloadLists();
    // The element that had the focus was replaced: give it to the message instead.
    if (hadFocusInList && box.isConnected) box.focus();
  }

  // Marks a button busy while a request runs.
  async function busy(button, work) {
    if (!button) return work();
    const label = button.innerHTML;
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    button.insertAdjacentHTML('afterbegin', '<span class="spinner-border spinner-border-sm me-1" aria-hidden="true"></span>');
    try {
      return await work();
    } finally {
      button.innerHTML = label;
      button.disabled = false;
      button.removeAttribute('aria-busy');
    }
  }

  // Marks the fields that fail a check (Thai text under each) and focuses the first.
  // checks: [[field, message or '' when fine], ...]. Returns true when all are fine.
  function validate(checks) {
    let first = null;
    for (const [field, message] of checks) {
      if (!field) continue;
      const feedbackId = field.id + '-feedback';
      let fb = document.getElementById(feedbackId);
      if (!fb) {
        fb = document.createElement('div');
        fb.id = feedbackId;
        fb.className = 'invalid-feedback';
        field.insertAdjacentElement('afterend', fb);
        const described = (field.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
        if (!described.includes(feedbackId)) field.setAttribute('aria-describedby', described.concat(feedbackId).join(' '));
      }
      fb.textContent = message || '';
      field.classList.toggle('is-invalid', !!message);
      field.setAttribute('aria-invalid', message ? 'true' : 'false');
      if (message && !first) first = field;
    }
    if (first) first.focus();
    return first === null;
  }

  // A list picture whose file is gone (stored images can be removed by hand) becomes a
  // placeholder instead of a broken image.
  document.addEventListener('error', (e) => {
    const img = e.target;
    if (!(img instanceof HTMLImageElement) || !img.classList.contains('thumb')) return;
    const box = document.createElement('span');
    box.className = img.className + ' thumb-empty';
    box.textContent = 'ไม่พบไฟล์รูป';
    box.title = img.alt;
    if (img.dataset.slot) box.dataset.slot = img.dataset.slot;
    box.dataset.missingSrc = img.getAttribute('src') || '';
    img.replaceWith(box);
  }, true);

  window.Zarvo = { send, sendJson, formData, flash, report, reloadLists, busy, validate, thaiMessage };
})();
