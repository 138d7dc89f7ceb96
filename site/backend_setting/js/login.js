// Login page: shows why the last attempt failed (the server sends the browser back here with
// ?error=invalid, which only the browser sees) and checks that both fields are filled.
(function () {
  'use strict';
  const box = document.getElementById('login-error');
  const form = document.getElementById('login-form');
  const messages = {
    invalid: 'ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง กรุณาลองใหม่อีกครั้ง',
  };
  const error = new URLSearchParams(location.search).get('error');
  if (error && box) {
    box.textContent = messages[error] || 'ไม่สามารถเข้าสู่ระบบได้ กรุณาลองใหม่อีกครั้ง';
    box.classList.remove('d-none');
  }
  if (!form) return;
  form.addEventListener('submit', (e) => {
    let firstBad = null;
    for (const input of form.querySelectorAll('input[required]')) {
      // a password may hold blanks; a user name of blanks alone is no name
      const bad = (input.type === 'password' ? input.value : input.value.trim()) === '';
      input.classList.toggle('is-invalid', bad);
      input.setAttribute('aria-invalid', bad ? 'true' : 'false');
      if (bad && !firstBad) firstBad = input;
    }
    if (firstBad) {
      e.preventDefault();
      firstBad.focus();
    }
  });
  // Focus the user field, unless an error is shown (then the error is read first).
  const user = document.getElementById('login-user');
  if (error && box) box.focus(); else if (user) user.focus();
})();
