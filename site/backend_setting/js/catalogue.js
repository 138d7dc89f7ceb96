// Catalogue page: filters the models by brand (exact brand name) and by typed words
// (model name, model code, family, brand), hiding families and brands left without rows.
(function () {
  'use strict';
  const form = document.getElementById('catalogue-filter');
  const brand = document.getElementById('cat-brand');
  const search = document.getElementById('cat-search');
  const summary = document.getElementById('cat-summary');
  const empty = document.getElementById('cat-empty');
  if (!form || !brand || !search) return;

  const norm = (s) => String(s).toLocaleLowerCase('th').replace(/\s+/g, ' ').trim();

  function apply() {
    const wantBrand = brand.value;
    const words = norm(search.value).split(' ').filter(Boolean);
    const sections = [...document.querySelectorAll('[data-brand-section]')];
    let rowsShown = 0;
    let rowsAll = 0;
    let brandsShown = 0;
    for (const section of sections) {
      let sectionRows = 0;
      for (const family of section.querySelectorAll('[data-family]')) {
        let familyRows = 0;
        for (const row of family.querySelectorAll('[data-model-row]')) {
          rowsAll++;
          const okBrand = wantBrand === '' || row.dataset.brand === wantBrand;
          const text = norm(row.dataset.searchText || row.textContent);
          const ok = okBrand && words.every((w) => text.includes(w));
          row.hidden = !ok;
          if (ok) familyRows++;
        }
        family.hidden = familyRows === 0;
        sectionRows += familyRows;
      }
      section.hidden = sectionRows === 0;
      if (sectionRows > 0) brandsShown++;
      rowsShown += sectionRows;
    }
    const filtering = wantBrand !== '' || words.length > 0;
    if (summary) {
      summary.textContent = rowsAll === 0 ? ''
        : filtering ? 'แสดง ' + rowsShown + ' รุ่น จากทั้งหมด ' + rowsAll + ' รุ่น'
        : 'ทั้งหมด ' + rowsAll + ' รุ่น ใน ' + brandsShown + ' แบรนด์';
    }
    if (empty) empty.hidden = !(rowsAll > 0 && rowsShown === 0);
  }

  brand.addEventListener('change', apply);
  search.addEventListener('input', apply);
  form.addEventListener('submit', (e) => { e.preventDefault(); apply(); });
  form.addEventListener('reset', () => setTimeout(apply, 0));
  apply();
})();
