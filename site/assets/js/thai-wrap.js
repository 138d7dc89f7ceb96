// Headings and list titles in Thai break between phrases, not between the parts of a compound word: the
// browser's dictionary breaks "การแสดงผล" into การ|แสดง|ผล and may end a line after แสดง.
// This joins a word to the one before it when that one is a prefix that forms nouns (การ,
// ความ, ผู้, นัก, …) or when the word is very short, puts a <wbr> between the joined
// phrases and marks the heading, whose style then breaks lines only there (and at blanks).
// A piece that ends in MAITAIKHU (็) is no whole syllable (the dictionary lacks loanwords such
// as เช็ก and splits "บัตรเช็กระยะ" into บัตร|เช็|กระ|ยะ): it is joined to the next one.
// Paragraphs of the main content are treated alike.
(function () {
  'use strict';
  if (typeof Intl === 'undefined' || typeof Intl.Segmenter !== 'function') return;
  const THAI = /[\u0E00-\u0E7F]/;
  const PREFIXES = new Set(['การ', 'ความ', 'ผู้', 'นัก', 'ช่าง', 'รถ', 'เครื่อง', 'ชาว', 'หมู่', 'ศูนย์', 'ค่า', 'ราย', 'ที่', 'แห่ง']);
  const segmenter = new Intl.Segmenter('th', { granularity: 'word' });
  const letters = (s) => s.replace(/[\u0E31\u0E34-\u0E3A\u0E47-\u0E4E]/g, '').length;

  function phrases(text) {
    const out = [];
    let prevWord = '';
    for (const seg of segmenter.segment(text)) {
      const s = seg.segment;
      const join = out.length > 0 && THAI.test(s) && THAI.test(out[out.length - 1]) &&
        (PREFIXES.has(prevWord) || prevWord.endsWith('\u0E47') || (seg.isWordLike && letters(s) <= 2));
      if (join) out[out.length - 1] += s; else out.push(s);
      prevWord = s;
    }
    return out;
  }

  function wrap(el) {
    if (el.dataset.thaiWrapped !== undefined || !THAI.test(el.textContent)) return;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const nodes = [];
    while (walker.nextNode()) nodes.push(walker.currentNode);
    for (const node of nodes) {
      if (!THAI.test(node.data)) continue;
      const frag = document.createDocumentFragment();
      phrases(node.data).forEach((p, i) => {
        if (i > 0 && THAI.test(p[0])) frag.append(document.createElement('wbr'));
        frag.append(p);
      });
      node.replaceWith(frag);
    }
    el.dataset.thaiWrapped = '';
    el.classList.add('thai-phrases');
  }

  function wrapAll(root) {
    root.querySelectorAll('h1, h2, h3, .card-title, .cell-title, main p, [data-thai-wrap]').forEach(wrap);
  }
  wrapAll(document);
  document.addEventListener('zarvo:lists-reloaded', () => wrapAll(document));
  window.ZarvoThaiWrap = { phrases, wrapAll };
})();
