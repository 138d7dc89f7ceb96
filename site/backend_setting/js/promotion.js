// Promotions page: the new-promotion form (sent with a progress bar), the edit dialog (name,
// description, start and end dates, open or closed, one replacement picture) and deleting
// several rows at once; the switch and the delete button of each row are list_actions.js's. Every API
// reply is shown in Thai (Zarvo.report).
(function () {
  'use strict';
  const Z = window.Zarvo;
  const form = document.getElementById('promotion-form');

  function pad(n) { return String(n).padStart(2, '0'); }

  // Today and the current time as defaults of a new promotion.
  function fillDefaults() {
    const now = new Date();
    const date = form.elements.PN_DATE;
    const time = form.elements.PN_TIME;
    if (date && !date.value) date.value = now.getFullYear() + '-' + pad(now.getMonth() + 1) + '-' + pad(now.getDate());
    if (time && !time.value) time.value = pad(now.getHours()) + ':' + pad(now.getMinutes());
  }

  if (form) {
    fillDefaults();
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const f = form.elements;
      const files = f.PN_IMAGES.files;
      const ok = Z.validate([
        [f.PN_NAME, f.PN_NAME.value.trim() ? '' : 'กรุณากรอกชื่อโปรโมชั่น'],
        [f.PN_DATE, f.PN_DATE.value ? '' : 'กรุณาเลือกวันที่'],
        [f.PN_TIME, f.PN_TIME.value ? '' : 'กรุณาระบุเวลา'],
        [f.PN_IMAGES, files && files.length > 0 ? '' : 'กรุณาเลือกรูปภาพอย่างน้อย 1 รูป'],
      ]);
      if (!ok) return;
      if (!(await Z.checkPictures(f.PN_IMAGES))) return;
      const sent = [...files].map((file) => file.name);
      const listed = listedImages();
      const result = await Z.submitWithProgress(form, {
        ok: 'บันทึกโปรโมชั่นเรียบร้อยแล้ว',
        fail: 'บันทึกโปรโมชั่นไม่สำเร็จ',
      }, form.querySelector('[data-submit-row]'));
      if (result.ok) {
        form.reset();
        fillDefaults();
      }
      await Z.report(result, { from: form.querySelector('[type=submit]') });
      if (result.ok) reportUnsaved(result.message, sent, listed);
    });
  }

  // --- pictures a save did not store ------------------------------------------------------

  // Stored names of the pictures the list shows now.
  function listedImages() {
    return new Set([...document.querySelectorAll('img[data-image]')].map((img) => img.dataset.image));
  }

  // A save stores each picture as "<time>_<position>_<file name>" and answers how many it
  // stored. When that is fewer than were sent, the pictures new in the reloaded list tell
  // which positions were stored; the others are named in a warning.
  function reportUnsaved(message, sent, before) {
    const m = /(\d+) รายการ/.exec(message || '');
    if (!m) return;
    const saved = Number.parseInt(m[1], 10);
    if (!(saved < sent.length)) return;
    const added = [...listedImages()].filter((name) => !before.has(name));
    const missing = sent.filter((name, i) => !added.some((stored) => {
      const parts = /^\d+_(\d+)_([\s\S]*)$/.exec(stored);
      return parts && Number.parseInt(parts[1], 10) === i && parts[2] === name;
    }));
    const head = 'บันทึกได้ ' + saved + ' จาก ' + sent.length + ' รูป';
    const text = missing.length > 0 && missing.length === sent.length - saved
      ? head + ' รูปที่ไม่ได้บันทึก: ' + missing.join(', ') + ' กรุณาส่งรูปเหล่านี้ใหม่อีกครั้ง'
      : head + ' มีรูปที่ไม่ได้บันทึก ' + (sent.length - saved) + ' รูป กรุณาตรวจสอบในรายการแล้วส่งรูปที่ขาดใหม่อีกครั้ง';
    Z.flash('warning', text);
  }

  // --- edit dialog ------------------------------------------------------------------------

  const modalEl = document.getElementById('promo-edit-modal');
  const editForm = document.getElementById('promo-edit-form');
  let lastEditButton = null;
  let previewUrl = null;

  function showPicture() {
    const card = editForm.querySelector('[data-promo-picture]');
    const img = card.querySelector('[data-slot-preview]');
    const state = card.querySelector('[data-slot-state]');
    const file = editForm.elements.PN_IMG_1.files && editForm.elements.PN_IMG_1.files[0];
    const current = card.dataset.current || '';
    if (previewUrl) URL.revokeObjectURL(previewUrl);
    previewUrl = null;
    if (file) {
      previewUrl = URL.createObjectURL(file);
      img.src = previewUrl;
      img.alt = 'ตัวอย่างรูปใหม่';
      img.hidden = false;
      state.textContent = 'จะแทนที่ด้วยไฟล์ใหม่: ' + file.name;
    } else if (current) {
      // The sized copy, never the original photo.
      img.dataset.original = '/images/promotions/' + encodeURIComponent(current);
      img.src = '/images/promotions/sized/' + encodeURIComponent(current) + '.640.jpg';
      img.alt = 'รูปโปรโมชั่นปัจจุบัน';
      img.hidden = false;
      state.textContent = 'ใช้รูปเดิม';
    } else {
      img.removeAttribute('src');
      img.hidden = true;
      state.textContent = 'ยังไม่มีรูป';
    }
  }

  function openEdit(button) {
    lastEditButton = button;
    const d = button.dataset;
    const f = editForm.elements;
    editForm.reset();
    const errorBox = document.getElementById('promo-edit-error');
    errorBox.classList.add('d-none');
    errorBox.textContent = '';
    Z.validate([[f.PN_NAME, ''], [f.PN_DATE, ''], [f.PN_DATE_END, '']], { noFocus: true });
    f.PN_ID.value = d.id || '';
    f.PN_NAME.value = d.name || '';
    f.PN_DETAIL.value = d.detail || '';
    f.PN_DATE.value = d.date || '';
    f.PN_TIME.value = d.time || '';
    f.PN_DATE_END.value = d.end || '';
    f.PN_STATUSCLOSE.value = d.open === 'C' ? 'C' : 'O';
    editForm.querySelector('[data-promo-picture]').dataset.current = d.img || '';
    showPicture();
    document.getElementById('promo-edit-title').textContent = 'แก้ไขโปรโมชั่น: ' + (d.name || 'รหัส ' + d.id);
    window.bootstrap.Modal.getOrCreateInstance(modalEl).show();
  }

  if (modalEl && editForm) {
    document.addEventListener('click', (e) => {
      const edit = e.target.closest('[data-edit-promotion]');
      if (edit) openEdit(edit);
    });
    editForm.elements.PN_IMG_1.addEventListener('change', showPicture);
    editForm.querySelector('[data-slot-preview]').addEventListener('error', (e) => {
      const img = e.target;
      if (img.dataset.original && img.getAttribute('src') !== img.dataset.original && !previewUrl) img.src = img.dataset.original;
    });
    modalEl.addEventListener('hide.bs.modal', (e) => {
      if (editForm.getAttribute('aria-busy') === 'true') e.preventDefault();
    });
    modalEl.addEventListener('shown.bs.modal', () => editForm.elements.PN_NAME.focus());
    editForm.addEventListener('submit', async (e) => {
      e.preventDefault();
      const f = editForm.elements;
      const ok = Z.validate([
        [f.PN_NAME, f.PN_NAME.value.trim() ? '' : 'กรุณากรอกชื่อโปรโมชั่น'],
        [f.PN_DATE, f.PN_DATE.value ? '' : 'กรุณาเลือกวันที่เริ่มแสดง'],
        [f.PN_DATE_END, f.PN_DATE_END.value && f.PN_DATE.value && f.PN_DATE_END.value < f.PN_DATE.value
          ? 'วันที่สิ้นสุดต้องไม่ก่อนวันที่เริ่มแสดง' : ''],
      ]);
      if (!ok) return;
      if (!(await Z.checkPictures(f.PN_IMG_1))) return;
      const result = await Z.submitWithProgress(editForm, {
        ok: 'แก้ไขโปรโมชั่นเรียบร้อยแล้ว',
        fail: 'แก้ไขโปรโมชั่นไม่สำเร็จ',
      }, editForm.querySelector('.modal-body'));
      if (result.ok || result.expired) {
        window.bootstrap.Modal.getOrCreateInstance(modalEl).hide();
        await Z.report(result, { from: lastEditButton });
        return;
      }
      const errorBox = document.getElementById('promo-edit-error');
      errorBox.textContent = result.message;
      errorBox.classList.remove('d-none');
      await Z.report(result, { from: editForm.querySelector('[type=submit]') });
    });
  }

  // --- selection and deletion -------------------------------------------------------------

  function selectedIds() {
    return [...document.querySelectorAll('.promo-select:checked')]
      .filter((c) => !c.closest('tr').hidden)
      .map((c) => Number.parseInt(c.value, 10))
      .filter((n) => Number.isSafeInteger(n));
  }

  function refreshSelection() {
    const ids = selectedIds();
    const button = document.getElementById('promo-delete-selected');
    if (button) {
      button.disabled = ids.length === 0;
      const count = button.querySelector('[data-selected-count]');
      if (count) count.textContent = String(ids.length);
    }
    const all = document.getElementById('promo-select-all');
    if (all) {
      const visible = [...document.querySelectorAll('.promo-select')].filter((c) => !c.closest('tr').hidden);
      const checked = visible.filter((c) => c.checked).length;
      all.checked = visible.length > 0 && checked === visible.length;
      all.indeterminate = checked > 0 && checked < visible.length;
    }
  }

  async function remove(ids, question) {
    if (ids.length === 0) return;
    if (!window.confirm(question)) return;
    const button = document.getElementById('promo-delete-selected');
    const result = await Z.busy(button, () => Z.sendJson('/api/promotion/delete', { ids }, {
      ok: 'ลบโปรโมชั่น ' + ids.length + ' รายการเรียบร้อยแล้ว',
      fail: 'ลบโปรโมชั่นไม่สำเร็จ',
    }));
    await Z.report(result, { from: button });
  }

  document.addEventListener('change', async (e) => {
    const t = e.target;
    if (t.id === 'promo-select-all') {
      document.querySelectorAll('.promo-select').forEach((c) => {
        if (!c.closest('tr').hidden) c.checked = t.checked;
      });
      refreshSelection();
    } else if (t.classList.contains('promo-select')) {
      refreshSelection();
    }
  });

  document.addEventListener('click', (e) => {
    if (e.target.closest('#promo-delete-selected')) {
      const ids = selectedIds();
      remove(ids, 'ต้องการลบโปรโมชั่นที่เลือกทั้งหมด ' + ids.length + ' รายการใช่หรือไม่?\nเมื่อลบแล้วจะไม่สามารถกู้คืนได้');
    }
  });

  document.addEventListener('zarvo:lists-reloaded', refreshSelection);
  document.addEventListener('zarvo:table-filtered', refreshSelection);
  refreshSelection();
})();
