// Table helper of the back-office lists: a search box (data-table-search="<table id>")
// hides the body rows of that table that do not contain the typed words, and a counter
// (data-table-count="<table id>") tells how many rows are shown. Works again on lists
// that Zarvo.reloadLists() swapped in.
(function () {
  'use strict';

  function norm(s) {
    return String(s).toLocaleLowerCase('th').replace(/\s+/g, ' ').trim();
  }

  function apply(tableId) {
    const table = document.getElementById(tableId);
    const input = document.querySelector('[data-table-search="' + CSS.escape(tableId) + '"]');
    const counter = document.querySelector('[data-table-count="' + CSS.escape(tableId) + '"]');
    if (!table) return;
    const words = input ? norm(input.value).split(' ').filter(Boolean) : [];
    const rows = [...table.tBodies].flatMap((b) => [...b.rows]).filter((r) => !r.hasAttribute('data-empty-row'));
    let shown = 0;
    for (const row of rows) {
      const text = norm(row.dataset.searchText || row.textContent);
      const match = words.every((w) => text.includes(w));
      row.hidden = !match;
      if (match) shown++;
    }
    if (counter) {
      counter.textContent = words.length
        ? 'แสดง ' + shown + ' จาก ' + rows.length + ' รายการ'
        : 'ทั้งหมด ' + rows.length + ' รายการ';
    }
    table.dispatchEvent(new CustomEvent('zarvo:table-filtered', { bubbles: true }));
  }

  function applyAll() {
    document.querySelectorAll('table[data-table][id]').forEach((t) => apply(t.id));
  }

  document.addEventListener('input', (e) => {
    const id = e.target && e.target.dataset && e.target.dataset.tableSearch;
    if (id) apply(id);
  });
  document.addEventListener('zarvo:lists-reloaded', applyAll);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', applyAll);
  else applyAll();

  window.ZarvoTable = { apply, applyAll };
})();
