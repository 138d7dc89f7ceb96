// Headings and list titles in Thai break between phrases, not between the parts of a compound word: the
// browser's dictionary breaks "การแสดงผล" into การ|แสดง|ผล and may end a line after แสดง.
// This joins a word to the one before it when that one is a prefix that forms nouns (การ,
// ความ, ผู้, นัก, …) or when the word is very short, puts a <wbr> between the joined
// phrases and holds each phrase together (a span that does not wrap), so that lines break only
// there and at blanks.
// A piece that ends in MAITAIKHU (็) is no whole syllable (the dictionary lacks loanwords such
// as เช็ก and splits "บัตรเช็กระยะ" into บัตร|เช็|กระ|ยะ): it is joined to the next one.
// A short word that is itself such a prefix (รถ) starts a phrase rather than ending one.
// Paragraphs of the main content are treated alike.
(function () {
  'use strict';
  if (typeof Intl === 'undefined' || typeof Intl.Segmenter !== 'function') return;
  const THAI = /[\u0E00-\u0E7F]/;
  const PREFIXES = new Set(['การ', 'ความ', 'ผู้', 'นัก', 'ช่าง', 'รถ', 'เครื่อง', 'ชาว', 'หมู่', 'ศูนย์', 'ค่า', 'ราย', 'ที่', 'แห่ง']);
  const segmenter = new Intl.Segmenter('th', { granularity: 'word' });
  const MAX_HELD = 20; // letters: about 250 px of body text, within a 320 px phone's line
  const letters = (s) => s.replace(/[\u0E31\u0E34-\u0E3A\u0E47-\u0E4E]/g, '').length;

  function phrases(text) {
    const out = [];
    let prevWord = '';
    for (const seg of segmenter.segment(text)) {
      const s = seg.segment;
      const join = out.length > 0 && THAI.test(s) && THAI.test(out[out.length - 1]) &&
        (PREFIXES.has(prevWord) || prevWord.endsWith('\u0E47') ||
         (seg.isWordLike && letters(s) <= 2 && !PREFIXES.has(s)));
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
        // The browser breaks Thai by its own dictionary whatever word-break says: a phrase
        // is held together in a span that does not wrap. One longer than a narrow line
        // could hold is left to the browser.
        if (THAI.test(p) && letters(p) <= MAX_HELD) {
          const span = document.createElement('span');
          span.className = 'thai-phrase';
          span.textContent = p;
          frag.append(span);
        } else {
          frag.append(p);
        }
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
