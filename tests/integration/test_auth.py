"""Login and logout over HTTP against the real binary, with employees of its own."""
import email.utils
import shutil
import tempfile
import time
import unittest

from harness import COOKIE, MAX_AGE, Server, cookie_from, credential_tag, forge_cookie
from page_site import make_site

EMPLOYEES = [
    # EMP_ID, US_NAME, BARCODE, US_PASSWD, TNAME, FNAME, LNAME, NICK, EM_STATUS
    ("IT01", "it_somchai", "8850001", "pw-somchai", "นาย", "สมชาย", "ใจดี", "ชาย", "NM"),
    ("IT02", "it_resigned", "8850002", "pw-resigned", "นาง", "สมศรี", "ลาออก", "ศรี", "RS"),
    ("IT03", "it_nonick", "8850003", "pw-nonick", "นาย", "ไม่มี", "ชื่อเล่น", None, "NM"),
    ("IT04", "it_nolast", "8850004", "pw-nolast", "นาย", "โสภณ", "", "ภณ", "NM"),
    ("IT05", "it_other", "8850005", "pw-other", "นางสาว", "วันดี", "มีสุข", "ดี", "NM"),
]


def add_employees(con):
    con.execute("DELETE FROM ZARVODB.EMPLOYEE WHERE EMP_ID LIKE 'IT%'")
    con.executemany("INSERT INTO ZARVODB.EMPLOYEE (EMP_ID, US_NAME, BARCODE, US_PASSWD, TNAME, FNAME, "
                    "LNAME, NICK, EM_STATUS) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", EMPLOYEES)


def attributes(set_cookie):
    """The attributes of a Set-Cookie value, names in lower case."""
    parts = [p.strip() for p in set_cookie.split(";")]
    out = {}
    for p in parts[1:]:
        name, _, value = p.partition("=")
        out[name.lower()] = value
    return out


class Login(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = make_site(tempfile.mkdtemp(prefix="zarvo-auth-site-"))
        cls.server = Server(site=cls.source, setup_db=add_employees)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.source, ignore_errors=True)

    def login(self, user, password):
        mark = self.server.log_mark()
        r = self.server.post_form("/login", {"USER": user, "PASS": password})
        return r, self.server.log_since(mark)

    def user_on_main(self, cookie):
        r = self.server.get("/backend_setting/main.html", cookie=cookie)
        self.assertEqual(r.status, 200, r)
        return r.text.split("user=[", 1)[1].split("]", 1)[0]

    def test_get_goes_back_to_the_login_page_silently(self):
        for method in ("GET", "HEAD", "PUT"):
            mark = self.server.log_mark()
            r = self.server.request(method, "/login?USER=it_somchai&PASS=pw-somchai")
            self.assertEqual(r.status, 303, method)
            self.assertEqual(r.header("Location"), "/backend_setting/index.html")
            self.assertEqual(r.header_all("Set-Cookie"), [])
            self.assertEqual(self.server.log_since(mark), "")

    def test_login_with_user_name(self):
        before = time.time()
        r, log = self.login("it_somchai", "pw-somchai")
        self.assertEqual(r.status, 303)
        self.assertEqual(r.header("Location"), "/backend_setting/main.html")
        self.assertIn("Login attempt for user: it_somchai\n", log)
        self.assertIn("Login successful for: it_somchai (สมชาย ใจดี)\n", log)

        cookies = [c for c in r.header_all("Set-Cookie") if c.startswith(COOKIE + "=")]
        self.assertEqual(len(cookies), 1)
        attrs = attributes(cookies[0])
        self.assertEqual(attrs.get("path"), "/")
        self.assertEqual(attrs.get("max-age"), str(MAX_AGE))
        self.assertIn("secure", attrs)
        self.assertIn("httponly", attrs)
        self.assertEqual(attrs.get("samesite"), "Lax")
        self.assertNotIn("domain", attrs)
        expires = email.utils.parsedate_to_datetime(attrs["expires"]).timestamp()
        self.assertTrue(before + MAX_AGE - 2 <= expires <= time.time() + MAX_AGE + 2, attrs["expires"])
        self.assertTrue(attrs["expires"].endswith(" GMT"))

        self.assertEqual(self.user_on_main(cookie_from(r)), "IT01|it_somchai|สมชาย ใจดี")

    def test_login_with_barcode_keeps_the_user_name(self):
        r, log = self.login("8850001", "pw-somchai")
        self.assertEqual(r.header("Location"), "/backend_setting/main.html")
        self.assertIn("Login attempt for user: 8850001\n", log)
        self.assertIn("Login successful for: it_somchai (สมชาย ใจดี)\n", log)
        self.assertEqual(self.user_on_main(cookie_from(r)), "IT01|it_somchai|สมชาย ใจดี")

    def test_refused_logins(self):
        for user, password in (("it_somchai", "wrong"), ("it_resigned", "pw-resigned"),
                               ("8850002", "pw-resigned"), ("", ""), ("nobody", "pw-somchai"),
                               ("it_somchai' OR '1'='1", "x' OR '1'='1")):
            with self.subTest(user=user):
                r, log = self.login(user, password)
                self.assertEqual(r.status, 303)
                self.assertEqual(r.header("Location"), "/backend_setting/index.html?error=invalid")
                self.assertEqual(cookie_from(r), None)
                self.assertIn(f"Login failed for user: {user} (Invalid credentials)\n", log)

    def test_null_column_is_a_database_error(self):
        r, log = self.login("it_nonick", "pw-nonick")
        self.assertEqual(r.status, 500)
        self.assertEqual(r.body, b"Database error\n")
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(cookie_from(r), None)
        self.assertIn("Database error during login: ", log)
        self.assertNotIn("Login successful", log)

    def test_empty_last_name_leaves_a_trailing_blank(self):
        r, _ = self.login("it_nolast", "pw-nolast")
        self.assertEqual(self.user_on_main(cookie_from(r)), "IT04|it_nolast|โสภณ ")

    def test_second_login_replaces_the_user(self):
        first, _ = self.login("it_somchai", "pw-somchai")
        r = self.server.post_form("/login", {"USER": "it_other", "PASS": "pw-other"},
                                  cookie=cookie_from(first))
        self.assertEqual(r.status, 303)
        self.assertEqual(self.user_on_main(cookie_from(r)), "IT05|it_other|วันดี มีสุข")

    def test_form_fields_from_multipart_and_query(self):
        r = self.server.post_multipart("/login", fields=[("USER", "it_somchai"), ("PASS", "pw-somchai")])
        self.assertEqual(r.header("Location"), "/backend_setting/main.html")
        r = self.server.request("POST", "/login?USER=it_somchai&PASS=pw-somchai")
        self.assertEqual(r.header("Location"), "/backend_setting/main.html")

    def test_logout_by_any_method_expires_the_cookie(self):
        r, _ = self.login("it_somchai", "pw-somchai")
        cookie = cookie_from(r)
        for method in ("GET", "POST", "DELETE"):
            for with_cookie in (False, True):
                with self.subTest(method=method, with_cookie=with_cookie):
                    mark = self.server.log_mark()
                    out = self.server.request(method, "/logout", cookie=cookie if with_cookie else None)
                    self.assertEqual(out.status, 303)
                    self.assertEqual(out.header("Location"), "/backend_setting/index.html")
                    sets = [c for c in out.header_all("Set-Cookie") if c.startswith(COOKIE + "=")]
                    self.assertEqual(len(sets), 1)
                    attrs = attributes(sets[0])
                    self.assertEqual(attrs.get("max-age"), "0")
                    self.assertEqual(attrs.get("expires"), "Thu, 01 Jan 1970 00:00:01 GMT")
                    self.assertEqual(attrs.get("path"), "/")
                    self.assertEqual(self.server.log_since(mark, settle=0.05), "")

    def test_cookie_age_edges(self):
        key = self.server.session_key
        values = {"user_id": "IT01", "user_name": "it_somchai", "full_name": "สมชาย ใจดี",
                  "credential": credential_tag(key, "IT01", "pw-somchai")}
        now = int(time.time())
        for age, admitted in ((MAX_AGE - 20, True), (MAX_AGE + 2, False), (-3600, True)):
            with self.subTest(age=age):
                cookie = f"{COOKIE}={forge_cookie(key, values, now - age)}"
                r = self.server.get("/backend_setting/main.html", cookie=cookie)
                self.assertEqual(r.status, 200 if admitted else 303)


if __name__ == "__main__":
    unittest.main()
