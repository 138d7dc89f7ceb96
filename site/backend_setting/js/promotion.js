// Promotions page: the new-promotion form, the open/closed switches and deleting one or
// several rows. Every API reply is shown in Thai and the list is then reloaded (Zarvo.report).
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
      const button = form.querySelector('[type=submit]');
      const result = await Z.busy(button, () => Z.send(form.action, { method: 'POST', body: Z.formData(form) }, {
        ok: 'บันทึกโปรโมชั่นเรียบร้อยแล้ว',
        fail: 'บันทึกโปรโมชั่นไม่สำเร็จ',
      }));
      if (result.ok) {
        form.reset();
        fillDefaults();
      }
      await Z.report(result);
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
    const result = await Z.sendJson('/api/promotion/delete', { ids }, {
      ok: 'ลบโปรโมชั่น ' + ids.length + ' รายการเรียบร้อยแล้ว',
      fail: 'ลบโปรโมชั่นไม่สำเร็จ',
    });
    await Z.report(result);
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
    } else if (t.dataset && t.dataset.toggleId) {
      const id = Number.parseInt(t.dataset.toggleId, 10);
      const status = t.checked ? 'O' : 'C';
      t.disabled = true;
      const result = await Z.sendJson('/api/promotion/toggle-status', { id, status }, {
        ok: status === 'O' ? 'เปิดการแสดงผลโปรโมชั่นแล้ว' : 'ปิดการแสดงผลโปรโมชั่นแล้ว',
        fail: 'เปลี่ยนสถานะโปรโมชั่นไม่สำเร็จ',
      });
      await Z.report(result);
    }
  });

  document.addEventListener('click', (e) => {
    const one = e.target.closest('[data-delete-id]');
    if (one) {
      const id = Number.parseInt(one.dataset.deleteId, 10);
      const name = one.dataset.name || ('รหัส ' + id);
      remove([id], 'ต้องการลบโปรโมชั่น "' + name + '" ใช่หรือไม่?\nเมื่อลบแล้วจะไม่สามารถกู้คืนได้');
      return;
    }
    if (e.target.closest('#promo-delete-selected')) {
      const ids = selectedIds();
      remove(ids, 'ต้องการลบโปรโมชั่นที่เลือกทั้งหมด ' + ids.length + ' รายการใช่หรือไม่?\nเมื่อลบแล้วจะไม่สามารถกู้คืนได้');
    }
  });

  document.addEventListener('zarvo:lists-reloaded', refreshSelection);
  document.addEventListener('zarvo:table-filtered', refreshSelection);
  refreshSelection();
})();
