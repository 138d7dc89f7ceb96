// Helpers shared by the back-office pages.
//
// Zarvo.send() and Zarvo.upload() post to the content API and turn every possible answer into
// one outcome {ok, expired, message}: only a 2xx reply whose body is the JSON envelope with
// "success": true counts as done. A network failure, any other status, a body that is not
// the envelope (or cannot be read) and "success": false are failures, each with a Thai
// message. Zarvo.report() shows the outcome; after a success it reloads the lists of the page
// (the parts marked data-reload-region) without touching forms the user is filling in, and
// gives the focus back to the control that was used.
(function () {
  'use strict';

  const LOGIN_PATH = '/backend_setting/index.html';
  const THAI = /[\u0E00-\u0E7F]/;
  const NETWORK_FAILURE = 'ไม่สามารถติดต่อเซิร์ฟเวอร์ได้ จึงยังไม่ได้บันทึกการเปลี่ยนแปลง กรุณาตรวจสอบการเชื่อมต่อแล้วลองใหม่อีกครั้ง';
  const SESSION_OVER = 'หมดเวลาการใช้งานหรือยังไม่ได้เข้าสู่ระบบ กรุณาเข้าสู่ระบบอีกครั้ง';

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

  function texts(given) {
    return Object.assign({ ok: 'ดำเนินการเรียบร้อยแล้ว', fail: 'ดำเนินการไม่สำเร็จ กรุณาลองใหม่อีกครั้ง' }, given || {});
  }

  function isLoginUrl(url) {
    try {
      return new URL(url, location.href).pathname === LOGIN_PATH;
    } catch (e) {
      return false;
    }
  }

  // One answer, whichever way it came: {status, type, text (null: unreadable), url}.
  function interpret(reply, t) {
    if (reply.url && isLoginUrl(reply.url)) return { ok: false, expired: true, message: SESSION_OVER };
    const type = (reply.type || '').toLowerCase();
    let ok = false;
    let raw = '';
    if (reply.text !== null && type.includes('json')) {
      try {
        const body = JSON.parse(reply.text);
        if (body && typeof body === 'object' && typeof body.success === 'boolean') {
          ok = body.success === true && reply.status >= 200 && reply.status < 300;
          raw = typeof body.message === 'string' ? body.message : '';
        }
      } catch (e) { /* not the envelope: a failure */ }
    } else if (reply.text !== null && type.startsWith('text/plain')) {
      raw = reply.text; // plain-text error replies (wrong method, unreadable form)
    }
    const fail = reply.status >= 300 || reply.status < 200 ? t.fail + ' (รหัสข้อผิดพลาด ' + reply.status + ')' : t.fail;
    return { ok, expired: false, message: thaiMessage(raw, ok, t.ok, fail) };
  }

  // Sends one request to the API with fetch. Resolves to {ok, message, expired}; never rejects.
  async function send(url, init, given) {
    const t = texts(given);
    let res;
    try {
      res = await fetch(url, Object.assign({ credentials: 'same-origin', cache: 'no-store' }, init));
    } catch (e) {
      return { ok: false, expired: false, network: true, message: NETWORK_FAILURE };
    }
    let text = null;
    try {
      text = await res.text();
    } catch (e) {
      text = null; // the connection broke while the body arrived
    }
    return interpret({ status: res.status, type: res.headers.get('Content-Type'), text,
                       url: res.redirected ? res.url : '' }, t);
  }

  function sendJson(url, body, given) {
    return send(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }, given);
  }

  // Sends a multipart form with XMLHttpRequest, which reports the upload's progress.
  // hooks: {progress(sent, total), signal (AbortSignal)}. Resolves to {ok, message, expired,
  // aborted, sentAll}; never rejects.
  function upload(url, body, given, hooks) {
    const t = texts(given);
    const h = hooks || {};
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      let sentAll = false;
      xhr.open('POST', url);
      xhr.upload.addEventListener('progress', (e) => {
        if (h.progress) h.progress(e.loaded, e.lengthComputable ? e.total : 0);
      });
      xhr.upload.addEventListener('load', () => { sentAll = true; });
      xhr.addEventListener('load', () => resolve(Object.assign(interpret({
        status: xhr.status, type: xhr.getResponseHeader('Content-Type'), text: xhr.responseText,
        url: xhr.responseURL && xhr.responseURL !== new URL(url, location.href).href ? xhr.responseURL : '',
      }, t), { sentAll: true })));
      xhr.addEventListener('error', () => resolve({ ok: false, expired: false, network: true, sentAll, message: NETWORK_FAILURE }));
      xhr.addEventListener('abort', () => resolve({
        ok: false, expired: false, aborted: true, sentAll,
        message: sentAll
          ? 'ยกเลิกแล้ว แต่ไฟล์ถูกส่งถึงเซิร์ฟเวอร์ครบแล้ว รายการอาจถูกบันทึกไปแล้ว กรุณาตรวจสอบในรายการ'
          : 'ยกเลิกการอัปโหลดแล้ว ข้อมูลยังไม่ถูกบันทึก',
      }));
      if (h.signal) {
        if (h.signal.aborted) { xhr.abort(); return; }
        h.signal.addEventListener('abort', () => xhr.abort(), { once: true });
      }
      xhr.send(body);
    });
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

  // Where the focus was, in a form that survives the list being swapped: the element's id,
  // and for a control inside a list row, the row's position and the control's kind.
  function focusMark(el) {
    if (!el || el === document.body) return null;
    const row = el.closest('[data-reload-region] tr, [data-reload-region] [data-row]');
    const kind = ['data-toggle-id', 'data-delete-id', 'data-edit-news'].find((a) => el.hasAttribute(a)) || null;
    let index = -1;
    if (row) index = [...row.parentElement.children].indexOf(row);
    const region = el.closest('[data-reload-region]');
    return { el, id: el.id || '', kind, index, region: region ? region.id : '' };
  }

  // Gives the focus back after a reload: the same control if it is still there, else the
  // same kind of control in the row that took its place, else the list's heading.
  function restoreFocus(mark) {
    if (!mark) return;
    const usable = (el) => el && !el.disabled && !el.hidden && el.getClientRects().length > 0 ? el : null;
    let target = usable(mark.id ? document.getElementById(mark.id) : null) || (mark.el.isConnected ? usable(mark.el) : null);
    const region = mark.region ? document.getElementById(mark.region) : null;
    if (!target && region && mark.kind && mark.index >= 0) {
      const rows = [...region.querySelectorAll('tbody tr, [data-row]')].filter((r) => !r.hidden);
      const row = rows[Math.min(mark.index, rows.length - 1)];
      if (row) target = usable(row.querySelector('[' + mark.kind + ']'));
    }
    if (!target && region) {
      const section = region.closest('section');
      target = section && section.querySelector('h2');
      if (target && !target.hasAttribute('tabindex')) target.tabIndex = -1;
    }
    if (target && typeof target.focus === 'function') target.focus({ preventScroll: true });
  }

  // Fetches the page again and swaps in its fresh lists, keeping the scroll position.
  async function reloadLists() {
    const regions = [...document.querySelectorAll('[data-reload-region][id]')];
    if (regions.length === 0) return true;
    try {
      const res = await fetch(location.pathname, { credentials: 'same-origin', cache: 'no-store' });
      if (res.redirected && isLoginUrl(res.url)) {
        location.assign(LOGIN_PATH);
        return false;
      }
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const doc = new DOMParser().parseFromString(await res.text(), 'text/html');
      const x = window.scrollX;
      const y = window.scrollY;
      for (const region of regions) {
        const fresh = doc.getElementById(region.id);
        if (!fresh) throw new Error('list missing from the page');
        // A page whose list could not be read from the database is no fresh list.
        if (fresh.querySelector('[data-load-error]')) throw new Error('list not loaded');
      }
      for (const region of regions) region.replaceWith(document.importNode(doc.getElementById(region.id), true));
      window.scrollTo(x, y);
      document.dispatchEvent(new CustomEvent('zarvo:lists-reloaded'));
      return true;
    } catch (e) {
      return false;
    }
  }

  // Shows the outcome of an API call. After a success the lists are reloaded; after a failure
  // nothing was changed, so they are reloaded only to show the real state when the server
  // answers, quietly. opts.from: the control that was used (default: the focused element),
  // which gets the focus back.
  async function report(result, opts) {
    const mark = focusMark((opts && opts.from) || document.activeElement);
    const box = flash(result.ok ? 'success' : 'danger', result.message);
    if (result.expired) {
      setTimeout(() => location.assign(LOGIN_PATH), 2000);
      return;
    }
    const reloaded = await reloadLists();
    if (reloaded) document.dispatchEvent(new CustomEvent('zarvo:real-state'));
    if (result.ok && !reloaded) {
      flash('warning', result.message + ' แต่ไม่สามารถโหลดรายการล่าสุดได้ กรุณารีเฟรชหน้านี้');
    }
    if (mark) restoreFocus(mark);
    else if (box.isConnected) box.focus();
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
  function validate(checks, options) {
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
    if (first && !(options && options.noFocus)) first.focus();
    return first === null;
  }

  // --- pictures -----------------------------------------------------------------------------

  // What a picture file starts with, for the formats the site shows.
  function looksLikeImage(bytes) {
    const b = bytes;
    const at = (i, s) => [...s].every((c, k) => b[i + k] === c.charCodeAt(0));
    if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return true; // JPEG
    if (b.length >= 8 && b[0] === 0x89 && at(1, 'PNG')) return true;
    if (at(0, 'GIF8')) return true;
    if (at(0, 'RIFF') && at(8, 'WEBP')) return true;
    if (at(0, 'BM')) return true;
    if (at(4, 'ftyp') && ['avif', 'avis', 'heic', 'heix', 'mif1'].some((brand) => at(8, brand))) return true;
    return false;
  }

  // The chosen files that are not pictures (by their first bytes): their names.
  async function notImages(files) {
    const bad = [];
    for (const file of files) {
      let ok = false;
      try {
        ok = looksLikeImage(new Uint8Array(await file.slice(0, 16).arrayBuffer()));
      } catch (e) {
        ok = false;
      }
      if (!ok) bad.push(file.name);
    }
    return bad;
  }

  // The formats the server stores, as its own messages name them.
  const ACCEPTED_FORMATS = 'JPG, PNG, GIF, WebP หรือ BMP';

  function notImageMessage(names) {
    return (names.length === 1 ? 'ไฟล์ "' + names[0] + '" ไม่ใช่รูปภาพ' : 'ไฟล์ต่อไปนี้ไม่ใช่รูปภาพ: ' + names.join(', ')) +
      ' กรุณาเลือกไฟล์รูปภาพ (' + ACCEPTED_FORMATS + ')';
  }

  // --- photos made smaller before they are sent -----------------------------------------------

  // A phone photo is sent at most this many pixels on its longest side, as a JPEG of about
  // this many bytes at most, turned upright, and without any metadata (a canvas carries
  // none, so no location leaves the phone): a 3.6 MB photo becomes well under 1 MB.
  const SHRINK_LONGEST = 2560;
  const SHRINK_BYTES = 1024 * 1024;

  async function firstBytes(file) {
    try {
      return new Uint8Array(await file.slice(0, 16).arrayBuffer());
    } catch (e) {
      return new Uint8Array(0);
    }
  }

  function isHeif(b) {
    const at = (i, s) => [...s].every((c, k) => b[i + k] === c.charCodeAt(0));
    return at(4, 'ftyp') && ['avif', 'avis', 'heic', 'heix', 'heim', 'heis', 'hevc', 'hevx', 'mif1', 'msf1']
      .some((brand) => at(8, brand));
  }

  function heifMessage(name) {
    return 'ไฟล์ "' + name + '" เป็นรูปแบบ HEIC/HEIF/AVIF ซึ่งเบราว์เซอร์นี้แปลงไม่ได้และระบบไม่รับ กรุณาเลือกไฟล์ ' +
      ACCEPTED_FORMATS + ' (บน iPhone เลือกได้ที่ การตั้งค่า > กล้อง > รูปแบบ > เข้ากันได้มากที่สุด)';
  }

  function canvasBlob(canvas, quality) {
    return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', quality));
  }

  // The photo as it is sent: `file` itself when it is small already (or not a photo the
  // browser can draw: a GIF keeps its animation, anything else is left to the server's
  // check), else a smaller JPEG. Throws an Error with a Thai message for a HEIF picture the
  // browser cannot draw, which the server would refuse.
  async function shrinkPhoto(file, force) {
    const b = await firstBytes(file);
    const heif = isHeif(b);
    const gif = b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46;
    if (gif || !looksLikeImage(b)) return file;
    let bitmap;
    try {
      bitmap = await createImageBitmap(file, { imageOrientation: 'from-image' });
    } catch (e) {
      if (heif) throw new Error(heifMessage(file.name));
      return file;
    }
    try {
      // A camera's formats (JPEG, WebP, HEIF) are made smaller from about 1 MB on; a drawing
      // or poster (PNG, BMP) only when it is larger than the site shows or the server takes.
      const camera = (b[0] === 0xff && b[1] === 0xd8) || (b[8] === 0x57 && b[9] === 0x45 && b[10] === 0x42) || heif;
      const longest = Math.max(bitmap.width, bitmap.height);
      if (!heif && !force && longest <= SHRINK_LONGEST && (file.size <= SHRINK_BYTES || !camera)) return file;
      let scale = Math.min(1, SHRINK_LONGEST / longest);
      let blob = null;
      for (let round = 0; round < 5; round++, scale *= 0.8) {
        const canvas = document.createElement('canvas');
        canvas.width = Math.max(1, Math.round(bitmap.width * scale));
        canvas.height = Math.max(1, Math.round(bitmap.height * scale));
        const ctx = canvas.getContext('2d');
        ctx.fillStyle = '#fff';  // a transparent picture gets a white background, as the site shows it
        ctx.fillRect(0, 0, canvas.width, canvas.height);
        ctx.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
        for (const quality of [0.85, 0.75, 0.65]) {
          blob = await canvasBlob(canvas, quality);
          if (blob && blob.size <= SHRINK_BYTES) break;
        }
        if (blob && blob.size <= SHRINK_BYTES) break;
      }
      if (!blob) return file;
      if (!heif && !force && blob.size >= file.size) return file;
      const name = file.name.replace(/\.[^./\\]*$/, '') + '.jpg';
      return new File([blob], name, { type: 'image/jpeg', lastModified: file.lastModified });
    } finally {
      bitmap.close();
    }
  }

  // The form's body with its photos made smaller, unless the form's "send the original"
  // box (data-send-original) is ticked; a photo above the server's limit is made smaller
  // all the same, rather than refused.
  async function preparedBody(form) {
    const body = formData(form);
    const box = form.querySelector('[data-send-original]');
    const original = box && box.checked;
    const out = new FormData();
    for (const [name, value] of body.entries()) {
      if (value instanceof File && (!original || value.size > MAX_IMAGE_BYTES)) {
        out.append(name, await shrinkPhoto(value, value.size > MAX_IMAGE_BYTES));
      } else {
        out.append(name, value);
      }
    }
    return out;
  }

  // The largest picture the server stores by default (its setting ZARVO_MAX_IMAGE_BYTES);
  // the server checks its own limit again.
  const MAX_IMAGE_BYTES = 20 * 1024 * 1024;

  // The chosen files above the size limit that cannot be made smaller here (a GIF, or a
  // picture the browser cannot draw): their names. Photos above it are shrunk when sent.
  async function tooLarge(files) {
    const names = [];
    for (const file of files) {
      if (file.size <= MAX_IMAGE_BYTES) continue;
      const b = await firstBytes(file);
      let drawable = !(b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46);
      if (drawable) {
        try {
          (await createImageBitmap(file.slice(0, file.size, file.type))).close();
        } catch (e) {
          drawable = false;
        }
      }
      if (!drawable) names.push(file.name);
    }
    return names;
  }

  function tooLargeMessage(names) {
    return (names.length === 1 ? 'ไฟล์ "' + names[0] + '" มีขนาดใหญ่เกินไป' : 'ไฟล์ต่อไปนี้มีขนาดใหญ่เกินไป: ' + names.join(', ')) +
      ' รูปภาพต้องมีขนาดไม่เกิน ' + sizeText(MAX_IMAGE_BYTES) + ' ต่อรูป กรุณาลดขนาดรูปภาพก่อนอัปโหลด';
  }

  // The Thai message for chosen files that cannot be sent: not pictures, or too large.
  async function pictureProblems(files) {
    const bad = await notImages(files);
    const big = (await tooLarge(files)).filter((name) => !bad.includes(name));
    return [bad.length ? notImageMessage(bad) : '', big.length ? tooLargeMessage(big) : ''].filter(Boolean).join(' ');
  }

  // Marks a file input whose chosen files are not all pictures within the size limit, with
  // the Thai message under it; true when every file may be sent. options go to validate (noFocus).
  async function checkPictures(input, options) {
    return validate([[input, await pictureProblems([...(input.files || [])])]], options);
  }

  function sizeText(bytes) {
    if (bytes >= 1024 * 1024) return (bytes / 1024 / 1024).toFixed(1) + ' MB';
    return Math.max(1, Math.round(bytes / 1024)) + ' KB';
  }

  // Shows the pictures chosen in a file input (marked data-preview="<list id>") and checks
  // that each is a picture; a file that is not gets a Thai message under the input at once.
  async function previewChosen(input) {
    const list = document.getElementById(input.dataset.preview);
    if (!list) return true;
    list.querySelectorAll('img').forEach((img) => URL.revokeObjectURL(img.src));
    list.replaceChildren();
    const files = [...(input.files || [])];
    const bad = await notImages(files);
    files.forEach((file, i) => {
      const li = document.createElement('li');
      li.className = 'preview-item';
      if (bad.includes(file.name)) {
        li.classList.add('preview-bad');
        const span = document.createElement('span');
        span.className = 'preview-thumb preview-thumb-bad';
        span.textContent = 'ไม่ใช่รูปภาพ';
        li.append(span);
      } else {
        const img = document.createElement('img');
        img.className = 'preview-thumb';
        img.src = URL.createObjectURL(file);
        img.alt = 'ตัวอย่างรูปที่ ' + (i + 1) + ': ' + file.name;
        li.append(img);
      }
      const cap = document.createElement('span');
      cap.className = 'preview-name';
      cap.textContent = (i + 1) + '. ' + file.name + ' (' + sizeText(file.size) + ')';
      li.append(cap);
      list.append(li);
    });
    const big = (await tooLarge(files)).filter((name) => !bad.includes(name));
    validate([[input, [bad.length ? notImageMessage(bad) : '', big.length ? tooLargeMessage(big) : ''].filter(Boolean).join(' ')]],
      { noFocus: true });
    return bad.length === 0 && big.length === 0;
  }

  document.addEventListener('change', (e) => {
    const t = e.target;
    if (t instanceof HTMLInputElement && t.type === 'file' && t.dataset.preview) previewChosen(t);
  });
  document.addEventListener('reset', (e) => {
    const form = e.target;
    setTimeout(() => form.querySelectorAll('input[type=file][data-preview]').forEach((i) => previewChosen(i)), 0);
  });

  // --- sending a form with pictures ---------------------------------------------------------

  let uploading = 0;
  window.addEventListener('beforeunload', (e) => {
    if (uploading > 0) {
      e.preventDefault();
      e.returnValue = '';
    }
  });

  // Sends form to its action with a progress bar and a cancel button after the form's
  // element progressAfter (default: the form); every field is locked meanwhile.
  // Resolves to the outcome of upload().
  async function submitWithProgress(form, given, progressAfter) {
    let body;
    try {
      body = await preparedBody(form);
    } catch (e) {
      return { ok: false, expired: false, message: e.message };
    }
    const fields = [...form.elements].filter((el) => !el.disabled);
    fields.forEach((el) => { el.disabled = true; });
    form.setAttribute('aria-busy', 'true');

    const box = document.createElement('div');
    box.className = 'upload-progress';
    box.setAttribute('data-upload-progress', '');
    const labelId = (form.id || 'form') + '-progress-label';
    const label = document.createElement('p');
    label.className = 'mb-1 fw-semibold';
    label.id = labelId;
    label.textContent = 'กำลังอัปโหลด';
    const bar = document.createElement('progress');
    bar.max = 100;
    bar.value = 0;
    bar.setAttribute('aria-labelledby', labelId);
    const percent = document.createElement('span');
    percent.className = 'upload-percent';
    percent.setAttribute('data-upload-percent', '');
    percent.textContent = '0%';
    // Spoken in steps of a quarter, so that a screen reader is not flooded.
    const spoken = document.createElement('span');
    spoken.className = 'visually-hidden';
    spoken.setAttribute('role', 'status');
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'btn btn-outline-danger btn-sm';
    cancel.textContent = 'ยกเลิกการอัปโหลด';
    const row = document.createElement('div');
    row.className = 'd-flex flex-wrap align-items-center gap-2';
    row.append(bar, percent, cancel);
    box.append(label, row, spoken);
    (progressAfter || form).insertAdjacentElement('afterend', box);
    cancel.focus();

    const controller = new AbortController();
    cancel.addEventListener('click', () => controller.abort());
    let lastSpoken = -1;
    uploading++;
    try {
      return await upload(form.action, body, given, {
        signal: controller.signal,
        progress(sent, total) {
          const pct = total > 0 ? Math.min(100, Math.floor((sent * 100) / total)) : 0;
          bar.value = pct;
          percent.textContent = pct + '%';
          label.textContent = pct >= 100 ? 'ส่งไฟล์ครบแล้ว กำลังรอเซิร์ฟเวอร์บันทึก…' : 'กำลังอัปโหลด';
          const step = Math.floor(pct / 25);
          if (step !== lastSpoken) {
            lastSpoken = step;
            spoken.textContent = 'อัปโหลดแล้ว ' + pct + '%';
          }
        },
      });
    } finally {
      uploading--;
      box.remove();
      fields.forEach((el) => { el.disabled = false; });
      form.removeAttribute('aria-busy');
    }
  }

  // --- dates -------------------------------------------------------------------------------

  const THAI_MONTHS = ['มกราคม', 'กุมภาพันธ์', 'มีนาคม', 'เมษายน', 'พฤษภาคม', 'มิถุนายน', 'กรกฎาคม',
    'สิงหาคม', 'กันยายน', 'ตุลาคม', 'พฤศจิกายน', 'ธันวาคม'];

  // Stored date and time texts (the edit stamp of a news item: "2025-02-05" and "09:12:40",
  // or a date-and-time text) written as the lists write the others: "5 กุมภาพันธ์ 2568" and
  // "09:12:40 น.". The fields are taken as written; no time zone is applied.
  function thaiDateText(text) {
    const m = /^\s*(\d{4})-(\d{1,2})-(\d{1,2})/.exec(text || '');
    if (!m) return null;
    const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
    if (y <= 1 || mo < 1 || mo > 12 || d < 1 || d > 31) return null;
    return d + ' ' + THAI_MONTHS[mo - 1] + ' ' + (y + 543);
  }
  function thaiTimeText(text) {
    const m = /(?:^|T|\s)(\d{1,2}):(\d{2})(?::(\d{2}))?/.exec(text || '');
    if (!m || Number(m[1]) > 23) return null;
    const p = (v) => String(Number(v || 0)).padStart(2, '0');
    return p(m[1]) + ':' + p(m[2]) + ':' + p(m[3]) + ' น.';
  }
  function formatDates(root) {
    root.querySelectorAll('[data-thai-date]').forEach((el) => {
      const t = thaiDateText(el.dataset.thaiDate);
      if (t) el.textContent = t;
    });
    root.querySelectorAll('[data-thai-time]').forEach((el) => {
      const t = thaiTimeText(el.dataset.thaiTime);
      if (t) el.textContent = t;
    });
  }
  document.addEventListener('zarvo:lists-reloaded', () => formatDates(document));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => formatDates(document));
  else formatDates(document);

  // --- scrolling boxes ----------------------------------------------------------------------

  // A box that scrolls sideways must be reachable by keyboard: it gets a tab stop and a name
  // while (and only while) its content is wider than it.
  function markScrollers() {
    document.querySelectorAll('.table-responsive').forEach((box) => {
      const scrolls = box.scrollWidth > box.clientWidth + 1;
      if (scrolls && box.dataset.scrollMark === undefined) {
        box.dataset.scrollMark = '';
        box.tabIndex = 0;
        box.setAttribute('role', 'region');
        const cap = box.querySelector('caption');
        box.setAttribute('aria-label', (cap ? cap.textContent.trim() : 'ตาราง') + ' (เลื่อนซ้ายขวาได้)');
      } else if (!scrolls && box.dataset.scrollMark !== undefined) {
        delete box.dataset.scrollMark;
        box.removeAttribute('tabindex');
        box.removeAttribute('role');
        box.removeAttribute('aria-label');
      }
    });
  }
  window.addEventListener('resize', markScrollers);
  document.addEventListener('zarvo:lists-reloaded', markScrollers);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', markScrollers);
  else markScrollers();

  // A list thumbnail shows the small copy of its picture; where no copy can be had (a
  // drawing, or a picture the server cannot read) it shows the original. A list picture
  // whose file is gone (stored images can be removed by hand) becomes a placeholder
  // instead of a broken image.
  document.addEventListener('error', (e) => {
    const img = e.target;
    if (!(img instanceof HTMLImageElement) || !img.classList.contains('thumb')) return;
    if (img.dataset.original && img.getAttribute('src') !== img.dataset.original) {
      img.src = img.dataset.original;
      return;
    }
    const box = document.createElement('span');
    box.className = img.className + ' thumb-empty';
    box.textContent = 'ไม่พบไฟล์รูป';
    box.title = img.alt;
    if (img.dataset.slot) box.dataset.slot = img.dataset.slot;
    box.dataset.missingSrc = img.getAttribute('src') || '';
    img.replaceWith(box);
  }, true);

  // Logged in: the user name the login page kept for a retry is no longer needed.
  try { sessionStorage.removeItem('zarvo-login-user'); } catch (e) { /* storage off */ }

  window.Zarvo = { send, sendJson, upload, submitWithProgress, formData, flash, report, reloadLists, busy, validate,
                   thaiMessage, thaiDateText, thaiTimeText, notImages, notImageMessage, checkPictures, previewChosen,
                   markScrollers };
})();
