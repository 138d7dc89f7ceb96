// News page: the new-item form (up to four images) and the edit dialog, in which every image
// slot keeps its current picture unless a new file is chosen for it. Both are sent with a
// progress bar and checked first for files that are not pictures. The switch and the delete
// button of each row are list_actions.js's.
(function () {
  'use strict';
  const Z = window.Zarvo;
  const MAX_IMAGES = 4;

  function pad(n) { return String(n).padStart(2, '0'); }
  function today(d) { return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()); }

  // --- new item ---------------------------------------------------------------------------

  const form = document.getElementById('news-form');

  function fillDefaults() {
    const now = new Date();
    if (!form.elements.PN_DATE.value) form.elements.PN_DATE.value = today(now);
    if (!form.elements.PN_TIME.value) form.elements.PN_TIME.value = pad(now.getHours()) + ':' + pad(now.getMinutes());
  }

  if (form) {
    fillDefaults();
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const f = form.elements;
      const count = f.PN_IMAGES.files ? f.PN_IMAGES.files.length : 0;
      const ok = Z.validate([
        [f.PN_NAME, f.PN_NAME.value.trim() ? '' : 'กรุณากรอกหัวข้อข่าว'],
        [f.PN_DATE, f.PN_DATE.value ? '' : 'กรุณาเลือกวันที่'],
        [f.PN_TIME, f.PN_TIME.value ? '' : 'กรุณาระบุเวลา'],
        [f.PN_IMAGES, count > MAX_IMAGES ? 'เลือกรูปภาพได้ไม่เกิน 4 รูป (เลือกไว้ ' + count + ' รูป)' : ''],
      ]);
      if (!ok) return;
      if (!(await Z.checkPictures(f.PN_IMAGES))) return;
      const result = await Z.submitWithProgress(form, {
        ok: 'บันทึกข่าวเรียบร้อยแล้ว',
        fail: 'บันทึกข่าวไม่สำเร็จ',
      }, form.querySelector('[data-submit-row]'));
      if (result.ok) {
        form.reset();
        fillDefaults();
      }
      await Z.report(result, { from: form.querySelector('[type=submit]') });
    });
  }

  // --- edit dialog ------------------------------------------------------------------------

  const modalEl = document.getElementById('news-edit-modal');
  const editForm = document.getElementById('news-edit-form');
  if (!modalEl || !editForm) return;
  const modal = () => window.bootstrap.Modal.getOrCreateInstance(modalEl);
  const errorBox = document.getElementById('news-edit-error');
  const previews = new Map(); // slot → object URL of the chosen file's preview

  // The current picture of a slot, from its sized copy (a few hundred kilobytes, never the
  // original photo); a drawing without copies falls back on its own file.
  function imageUrl(name) {
    return '/images/news/sized/' + encodeURIComponent(name) + '.640.jpg';
  }

  // Chooses value in a select, adding it when the lists lack it, so that saving never
  // silently changes a code the user did not touch.
  function choose(select, value) {
    if (![...select.options].some((o) => o.value === value)) {
      const o = document.createElement('option');
      o.value = value;
      o.textContent = value === '' ? '(ไม่ได้ระบุ)' : value + ' (รหัสเดิม)';
      o.dataset.added = '';
      select.append(o);
    }
    select.value = value;
  }

  function showSlot(card, notPicture) {
    const n = card.dataset.slotCard;
    const input = card.querySelector('input[type=file]');
    const img = card.querySelector('[data-slot-preview]');
    const state = card.querySelector('[data-slot-state]');
    const keep = card.querySelector('[data-slot-keep]');
    const current = card.dataset.current || '';
    const file = input.files && input.files[0];
    if (previews.has(n)) {
      URL.revokeObjectURL(previews.get(n));
      previews.delete(n);
    }
    if (file && notPicture) {
      img.removeAttribute('src');
      img.hidden = true;
      state.textContent = 'ไฟล์ที่เลือกไม่ใช่รูปภาพ: ' + file.name;
      state.dataset.slotMode = 'invalid';
      keep.hidden = false;
    } else if (file) {
      const url = URL.createObjectURL(file);
      previews.set(n, url);
      img.src = url;
      img.alt = 'ตัวอย่างรูปใหม่ของรูปที่ ' + n;
      img.hidden = false;
      state.textContent = (current ? 'จะแทนที่ด้วยไฟล์ใหม่: ' : 'จะเพิ่มรูปจากไฟล์: ') + file.name;
      state.dataset.slotMode = 'replace';
      keep.hidden = false;
    } else if (current) {
      img.dataset.original = '/images/news/' + encodeURIComponent(current);
      img.src = imageUrl(current);
      img.alt = 'รูปที่ ' + n + ' ปัจจุบัน';
      img.hidden = false;
      state.textContent = 'ใช้รูปเดิม';
      state.dataset.slotMode = 'keep';
      keep.hidden = true;
    } else {
      img.removeAttribute('src');
      img.hidden = true;
      state.textContent = 'ยังไม่มีรูป (ใช้ช่องว่างเดิม)';
      state.dataset.slotMode = 'empty';
      keep.hidden = true;
    }
  }

  let lastEditButton = null;

  function open(button) {
    lastEditButton = button;
    const d = button.dataset;
    const f = editForm.elements;
    editForm.reset();
    errorBox.classList.add('d-none');
    errorBox.textContent = '';
    editForm.querySelectorAll('option[data-added]').forEach((o) => o.remove());
    Z.validate([[f.PN_NAME, '']]);
    f.PN_ID.value = d.id || '';
    f.PN_NAME.value = d.name || '';
    f.PN_DETAIL.value = d.detail || '';
    f.PN_DATE.value = d.date || '';
    f.PN_DATE_END.value = d.end || '';
    for (let i = 1; i <= 4; i++) f['PN_ALLDETAIL_' + i].value = d['all' + i] || '';
    choose(f.PN_STATUS, d.status || '');
    choose(f.PN_TYPE, d.type || '');
    editForm.querySelectorAll('[data-slot-card]').forEach((card) => {
      card.dataset.current = d['img' + card.dataset.slotCard] || '';
      Z.validate([[card.querySelector('input[type=file]'), '']], { noFocus: true });
      showSlot(card);
    });
    document.getElementById('news-edit-title').textContent = 'แก้ไขข่าว: ' + (d.name || 'รหัส ' + d.id);
    modal().show();
  }

  document.addEventListener('click', (e) => {
    const edit = e.target.closest('[data-edit-news]');
    if (edit) open(edit);
    const keep = e.target.closest('[data-slot-keep]');
    if (keep) {
      const card = keep.closest('[data-slot-card]');
      card.querySelector('input[type=file]').value = '';
      Z.validate([[card.querySelector('input[type=file]'), '']], { noFocus: true });
      showSlot(card);
      card.querySelector('input[type=file]').focus();
    }
  });
  editForm.addEventListener('change', async (e) => {
    const card = e.target.closest('[data-slot-card]');
    if (!card || e.target.type !== 'file') return;
    showSlot(card);
    // Reading the file's first bytes takes a moment: the slot is shown at once, and marked
    // when the file turns out not to be a picture.
    const files = [...(e.target.files || [])];
    const bad = await Z.notImages(files);
    if (e.target.files && e.target.files[0] !== files[0]) return; // another file chosen since
    Z.validate([[e.target, bad.length ? Z.notImageMessage(bad) : '']], { noFocus: true });
    if (bad.length) showSlot(card, true);
  });
  // The dialog stays open while its form is being sent.
  modalEl.addEventListener('hide.bs.modal', (e) => {
    if (editForm.getAttribute('aria-busy') === 'true') e.preventDefault();
  });
  // The current picture of a slot whose file is gone: say so instead of a broken image.
  editForm.querySelectorAll('[data-slot-preview]').forEach((img) => img.addEventListener('error', () => {
    const card = img.closest('[data-slot-card]');
    const state = card.querySelector('[data-slot-state]');
    if (state.dataset.slotMode !== 'keep') return;
    if (img.dataset.original && img.getAttribute('src') !== img.dataset.original) {
      img.src = img.dataset.original;
      return;
    }
    img.hidden = true;
    state.textContent = 'ใช้รูปเดิม (ไม่พบไฟล์รูปบนเซิร์ฟเวอร์)';
  }));
  modalEl.addEventListener('shown.bs.modal', () => editForm.elements.PN_NAME.focus());

  editForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const f = editForm.elements;
    if (!Z.validate([
      [f.PN_NAME, f.PN_NAME.value.trim() ? '' : 'กรุณากรอกหัวข้อข่าว'],
      [f.PN_DATE_END, f.PN_DATE_END.value && !f.PN_DATE.value ? 'กรุณาเลือกวันที่เริ่มแสดงก่อน'
        : f.PN_DATE_END.value && f.PN_DATE_END.value < f.PN_DATE.value ? 'วันที่สิ้นสุดต้องไม่ก่อนวันที่เริ่มแสดง' : ''],
    ])) return;
    // The edit stamp: the browser's current local date and time.
    const now = new Date();
    f.PN_DATEEDIT.value = today(now);
    f.PN_TIMEEDIT.value = pad(now.getHours()) + ':' + pad(now.getMinutes()) + ':' + pad(now.getSeconds());
    const slotInputs = [...editForm.querySelectorAll('[data-slot-card] input[type=file]')];
    let firstBad = null;
    for (const input of slotInputs) {
      if (!(await Z.checkPictures(input, { noFocus: true })) && !firstBad) firstBad = input;
    }
    if (firstBad) {
      firstBad.focus();
      return;
    }
    const result = await Z.submitWithProgress(editForm, {
      ok: 'แก้ไขข่าวเรียบร้อยแล้ว',
      fail: 'แก้ไขข่าวไม่สำเร็จ',
    }, editForm.querySelector('.modal-body'));
    if (result.ok || result.expired) {
      modal().hide();
      await Z.report(result, { from: lastEditButton });
      return;
    } else {
      // The dialog stays open with what the user typed; the message shows inside it too.
      errorBox.textContent = result.message;
      errorBox.classList.remove('d-none');
    }
    await Z.report(result, { from: editForm.querySelector('[type=submit]') });
  });
})();
