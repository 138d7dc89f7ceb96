// Row actions of the back-office lists (promotions and news alike: both are rows of the one
// content table, switched and deleted through the same endpoints):
//   <input type=checkbox role=switch data-toggle-id=ID data-item="โปรโมชั่น" data-name=…>
//     opens or closes a row on the website;
//   <button data-delete-id=ID data-item=… data-name=…> deletes one row after a question.
// A switch whose change failed returns to the state the server holds.
(function () {
  'use strict';
  const Z = window.Zarvo;

  function switchLabel(input) {
    return input.id ? document.querySelector('label[for="' + CSS.escape(input.id) + '"] [data-switch-text]') : null;
  }

  function showSwitch(input, open) {
    input.checked = open;
    const text = switchLabel(input);
    if (text) text.textContent = open ? 'เปิด' : 'ปิด';
  }

  async function toggle(input) {
    if (input.dataset.busy) {
      // A second change while the first is on its way: keep what is being sent.
      input.checked = !input.checked;
      return;
    }
    const id = Number.parseInt(input.dataset.toggleId, 10);
    const item = input.dataset.item || 'รายการ';
    const was = !input.checked;
    const status = input.checked ? 'O' : 'C';
    input.dataset.busy = '1';
    input.setAttribute('aria-busy', 'true');
    showSwitch(input, input.checked);
    const result = await Z.sendJson('/api/promotion/toggle-status', { id, status }, {
      ok: status === 'O' ? 'เปิดการแสดงผล' + item + 'แล้ว' : 'ปิดการแสดงผล' + item + 'แล้ว',
      fail: 'เปลี่ยนสถานะ' + item + 'ไม่สำเร็จ',
    });
    delete input.dataset.busy;
    input.removeAttribute('aria-busy');
    // Until the list is read again, the last state the server confirmed.
    if (!result.ok) showSwitch(input, was);
    await Z.report(result, { from: input });
  }

  async function remove(button) {
    const id = Number.parseInt(button.dataset.deleteId, 10);
    const item = button.dataset.item || 'รายการ';
    const name = button.dataset.name || ('รหัส ' + id);
    if (!window.confirm('ต้องการลบ' + item + ' "' + name + '" ใช่หรือไม่?\nเมื่อลบแล้วจะไม่สามารถกู้คืนได้')) return;
    const result = await Z.busy(button, () => Z.sendJson('/api/promotion/delete', { ids: [id] }, {
      ok: 'ลบ' + item + ' "' + name + '" เรียบร้อยแล้ว',
      fail: 'ลบ' + item + 'ไม่สำเร็จ',
    }));
    await Z.report(result, { from: button });
  }

  document.addEventListener('change', (e) => {
    const t = e.target;
    if (t instanceof HTMLInputElement && t.dataset.toggleId) toggle(t);
  });
  document.addEventListener('click', (e) => {
    const button = e.target.closest('button[data-delete-id]');
    if (button) remove(button);
  });
})();
