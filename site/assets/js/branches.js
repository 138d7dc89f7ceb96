// Branch directory: loads the branches of the chosen province from /api/branches and shows
// each with its address, a tel: link and a map link. Every text is built with textContent,
// so nothing from the server is ever read as HTML.
(function () {
  'use strict';

  const form = document.getElementById('branch-finder');
  const select = document.getElementById('province');
  const statusBox = document.getElementById('branch-status');
  const list = document.getElementById('branch-list');
  if (!form || !select || !statusBox || !list) return;
  const api = form.dataset.api || '/api/branches';
  let generation = 0; // answers of an older choice are dropped

  function el(tag, attrs, text) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function showStatus(kind, text, withRetry) {
    statusBox.replaceChildren();
    const cls = { info: 'text-body-secondary', loading: 'text-body-secondary', empty: 'alert alert-info',
                  error: 'alert alert-danger' }[kind];
    const p = el('p', { class: cls + ' mb-0', 'data-state': kind }, text);
    if (kind === 'loading') {
      p.prepend(el('span', { class: 'spinner-border spinner-border-sm me-2', 'aria-hidden': 'true' }));
    }
    if (withRetry) {
      const btn = el('button', { type: 'button', class: 'btn btn-sm btn-outline-dark ms-2' }, 'ลองใหม่');
      btn.addEventListener('click', () => load(select.value));
      p.append(btn);
    }
    statusBox.append(p);
  }

  // Telephone numbers arrive as typed by staff ("081-234-5678", "02 123 4567 ต่อ 12"):
  // the tel: link keeps the leading + and the digits of the first number.
  function telHref(mobile) {
    const first = String(mobile).split(/[,/]|ต่อ/)[0];
    const digits = first.replace(/[^\d+]/g, '').replace(/(?!^)\+/g, '');
    return digits.length >= 3 ? 'tel:' + digits : '';
  }

  function mapHref(lat, lng) {
    const a = Number.parseFloat(String(lat).trim());
    const b = Number.parseFloat(String(lng).trim());
    if (!Number.isFinite(a) || !Number.isFinite(b) || Math.abs(a) > 90 || Math.abs(b) > 180) return '';
    return 'https://www.google.com/maps?q=' + encodeURIComponent(a + ',' + b);
  }

  function branchItem(b, km) {
    const li = el('li', { class: 'col-12 col-md-6 col-xl-4' });
    const card = el('article', { class: 'card h-100 branch-card' });
    const body = el('div', { class: 'card-body' });
    body.append(el('h3', { class: 'card-title' }, b.BR_NAME || 'สาขา'));
    if (km !== undefined) body.append(el('p', { class: 'small text-body-secondary mb-1', 'data-distance': km.toFixed(1) }, 'ห่างประมาณ ' + km.toFixed(1) + ' กม.'));
    const addr = el('address', {});
    addr.append(el('span', { class: 'visually-hidden' }, 'ที่อยู่: '), document.createTextNode(b.ADDRESS || '-'));
    body.append(addr);
    const actions = el('div', { class: 'd-flex flex-wrap gap-2' });
    const tel = telHref(b.MOBILE || '');
    if (tel) {
      const a = el('a', { class: 'btn btn-outline-primary btn-sm', href: tel });
      a.append(el('i', { class: 'bi bi-telephone-fill', 'aria-hidden': 'true' }),
               document.createTextNode(' โทร ' + b.MOBILE));
      actions.append(a);
    } else if (b.MOBILE) {
      actions.append(el('span', {}, 'โทร ' + b.MOBILE));
    }
    const map = mapHref(b.GPS_N, b.GPS_E);
    if (map) {
      const a = el('a', { class: 'btn btn-primary btn-sm', href: map, target: '_blank', rel: 'noopener noreferrer' });
      a.append(el('i', { class: 'bi bi-map-fill', 'aria-hidden': 'true' }),
               document.createTextNode(' ดูแผนที่'),
               el('span', { class: 'visually-hidden' }, ' ของ' + (b.BR_NAME || 'สาขา') + ' (เปิดในแท็บใหม่)'));
      actions.append(a);
    }
    body.append(actions);
    card.append(body);
    li.append(card);
    return li;
  }

  async function load(code) {
    const mine = ++generation;
    list.replaceChildren();
    if (!code) {
      showStatus('info', 'ยังไม่ได้เลือกจังหวัด');
      return;
    }
    const name = select.selectedOptions[0] ? select.selectedOptions[0].textContent.trim() : '';
    showStatus('loading', 'กำลังโหลดรายชื่อสาขา…');
    let branches;
    try {
      const res = await fetch(api + '?pr_code=' + encodeURIComponent(code), { headers: { Accept: 'application/json' } });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      branches = await res.json(); // an array, or null when the province has no branch
      if (branches !== null && !Array.isArray(branches)) throw new Error('unexpected reply');
    } catch (err) {
      if (mine !== generation) return;
      showStatus('error', 'ขออภัย ไม่สามารถโหลดข้อมูลสาขาได้ในขณะนี้ กรุณาลองใหม่อีกครั้ง', true);
      return;
    }
    if (mine !== generation) return;
    if (!branches || branches.length === 0) {
      showStatus('empty', 'ยังไม่มีสาขาใน' + name);
      return;
    }
    showStatus('info', 'พบ ' + branches.length + ' สาขาใน' + name);
    list.append(...branches.map((b) => branchItem(b)));
  }

  // "Nearest branch": the visitor's position, asked of the browser only when the button is
  // pressed and never sent anywhere, sorts the branches the page carries (the dealer's data
  // for search engines) by distance. A refused or failed position falls back to choosing a
  // province.
  const nearest = document.getElementById('nearest-branch');
  function pageBranches() {
    for (const script of document.querySelectorAll('script[type="application/ld+json"]')) {
      try {
        const data = JSON.parse(script.textContent);
        if (data && data['@type'] === 'AutoDealer' && Array.isArray(data.department)) {
          return data.department.map((d) => ({
            BR_NAME: String(d.name || '').replace(/^ซาร์โว มอเตอร์ /, ''),
            ADDRESS: d.address ? d.address.streetAddress : '',
            MOBILE: d.telephone || '',
            GPS_N: d.geo ? d.geo.latitude : '',
            GPS_E: d.geo ? d.geo.longitude : '',
          }));
        }
      } catch (err) { /* not the dealer's data */ }
    }
    return [];
  }
  function distanceKm(lat1, lng1, lat2, lng2) {
    const rad = Math.PI / 180;
    const a = Math.sin((lat2 - lat1) * rad / 2) ** 2 +
      Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin((lng2 - lng1) * rad / 2) ** 2;
    return 12742 * Math.asin(Math.min(1, Math.sqrt(a)));
  }
  function showNearest(pos) {
    const here = [pos.coords.latitude, pos.coords.longitude];
    const sorted = pageBranches().map((b) => {
      const lat = Number.parseFloat(b.GPS_N), lng = Number.parseFloat(b.GPS_E);
      return { b, km: Number.isFinite(lat) && Number.isFinite(lng) ? distanceKm(here[0], here[1], lat, lng) : Infinity };
    }).filter((x) => Number.isFinite(x.km)).sort((x, y) => x.km - y.km);
    ++generation;
    list.replaceChildren();
    if (sorted.length === 0) {
      showStatus('empty', 'ไม่พบสาขาที่มีพิกัด กรุณาเลือกจังหวัด');
      return;
    }
    showStatus('info', 'สาขาเรียงจากใกล้คุณที่สุด ' + sorted.length + ' สาขา');
    list.append(...sorted.map((x) => branchItem(x.b, x.km)));
  }
  if (nearest && navigator.geolocation) {
    nearest.hidden = false;
    nearest.addEventListener('click', () => {
      showStatus('loading', 'กำลังหาตำแหน่งของคุณ…');
      navigator.geolocation.getCurrentPosition(showNearest, () => {
        ++generation;
        list.replaceChildren();
        showStatus('error', 'ไม่สามารถใช้ตำแหน่งของคุณได้ กรุณาเลือกจังหวัดแทน');
        select.focus();
      }, { timeout: 15000, maximumAge: 600000 });
    });
  }

  select.addEventListener('change', () => {
    const url = new URL(location.href);
    if (select.value) url.searchParams.set('pr_code', select.value); else url.searchParams.delete('pr_code');
    history.replaceState(null, '', url);
    load(select.value);
  });
  form.addEventListener('submit', (e) => { e.preventDefault(); load(select.value); });

  // A link such as /branches.html?pr_code=13 opens with that province chosen.
  const wanted = new URLSearchParams(location.search).get('pr_code');
  if (wanted && [...select.options].some((o) => o.value === wanted)) {
    select.value = wanted;
    load(wanted);
  }
})();
