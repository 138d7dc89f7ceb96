// Login page: shows why the last attempt failed (the server sends the browser back here with
// ?error=invalid, which only the browser sees), keeps the user name typed before a refused
// attempt, checks that both fields are filled, and warns when the page was opened over plain
// HTTP from another machine: the session cookie is marked Secure, so such a browser drops
// it and every login would end back here without a word.
(function () {
  'use strict';
  const box = document.getElementById('login-error');
  const form = document.getElementById('login-form');
  const user = document.getElementById('login-user');
  const USER_KEY = 'zarvo-login-user';
  const messages = {
    invalid: 'ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง กรุณาลองใหม่อีกครั้ง',
  };

  // The browser keeps a Secure cookie only on a secure page (HTTPS, or this machine itself).
  const insecure = document.getElementById('login-insecure');
  if (insecure && !window.isSecureContext) {
    const link = document.getElementById('login-https-link');
    if (link) link.href = 'https://' + location.hostname + location.pathname;
    insecure.classList.remove('d-none');
  }

  // Only the user name is kept (never the password), for this tab, until the next login.
  function remembered() {
    try { return sessionStorage.getItem(USER_KEY) || ''; } catch (e) { return ''; }
  }
  function remember(name) {
    try { sessionStorage.setItem(USER_KEY, name); } catch (e) { /* storage off: nothing kept */ }
  }

  const error = new URLSearchParams(location.search).get('error');
  if (error && box) {
    box.textContent = messages[error] || 'ไม่สามารถเข้าสู่ระบบได้ กรุณาลองใหม่อีกครั้ง';
    box.classList.remove('d-none');
    if (user && !user.value) user.value = remembered();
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
      return;
    }
    if (user) remember(user.value);
  });
  // Focus: the warning or the error first (read out), else the first empty field.
  const pass = document.getElementById('login-pass');
  if (insecure && !insecure.classList.contains('d-none')) insecure.focus();
  else if (error && box) box.focus();
  else if (user && user.value && pass) pass.focus();
  else if (user) user.focus();
})();
