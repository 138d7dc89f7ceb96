// The share action of item and list pages (templates/head_links.html, "share_action"): the
// browser's own share sheet where it has one, else the LINE and Facebook links stay the way
// to share; "copy link" puts the page's address on the clipboard and says so.
(function () {
  'use strict';
  document.querySelectorAll('[data-share]').forEach((box) => {
    const url = box.dataset.shareUrl || location.href;
    const title = box.dataset.shareTitle || document.title;
    const status = box.querySelector('[data-share-status]');
    const say = (text) => { if (status) status.textContent = text; };
    const native = box.querySelector('[data-share-native]');
    if (native && typeof navigator.share === 'function') {
      native.hidden = false;
      native.addEventListener('click', async () => {
        try {
          await navigator.share({ title, url });
        } catch (err) {
          if (err && err.name !== 'AbortError') say('แชร์ไม่สำเร็จ ลองใช้ลิงก์ด้านข้างแทน');
        }
      });
    }
    const copy = box.querySelector('[data-share-copy]');
    if (copy) {
      copy.addEventListener('click', async () => {
        try {
          await navigator.clipboard.writeText(url);
          say('คัดลอกลิงก์แล้ว');
        } catch (err) {
          say('คัดลอกไม่สำเร็จ ลิงก์ของหน้านี้คือ ' + url);
        }
      });
    }
  });
})();
