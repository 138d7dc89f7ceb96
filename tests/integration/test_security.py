"""Staff accounts under attack: login throttling per client address (and the forwarded
address only from a trusted proxy), logout that ends the session on every instance,
the browser protections on every reply, staff writes refused from other sites, upload
folders not listed, bounded log lines."""
import hashlib
import json
import os
import re
import time
import unittest

from harness import BACKEND, Server, ServerTest, cookie_from, staff_member

STAFF_USER = "sec_it"
STAFF_PASSWORD = "pw-ความปลอดภัย"
OTHER_USER = "sec_other"
OTHER_PASSWORD = "pw-อีกคน"


def add_staff(con):
    staff_member("E9301", STAFF_USER, STAFF_PASSWORD, "ปลอดภัย")(con)
    staff_member("E9302", OTHER_USER, OTHER_PASSWORD, "อีกคน")(con)


def login_from(server, address, user, password):
    from urllib.parse import urlencode
    return server.request("POST", "/login", body=urlencode({"USER": user, "PASS": password}),
                          headers={"Content-Type": "application/x-www-form-urlencoded",
                                   "X-Forwarded-For": address})


def wait_for_log(server, text, timeout=5):
    """The server's log once it holds `text` (lines arrive a little after the replies)."""
    deadline = time.time() + timeout
    while text not in server.log and time.time() < deadline:
        time.sleep(0.05)
    return server.log


def logged_in(r):
    return r.status == 303 and r.header("Location") == "/backend_setting/main.html"


def refused_password(r):
    return r.status == 303 and r.header("Location") == "/backend_setting/index.html?error=invalid"


class Throttling(unittest.TestCase):
    """Behind a trusted proxy (the test itself, at 127.0.0.1), each X-Forwarded-For address
    is a client of its own."""
    WINDOW = 3

    @classmethod
    def setUpClass(cls):
        cls.server = Server(demo=False, setup_db=add_staff,
                            env={"ZARVO_TRUSTED_PROXIES": "127.0.0.1", "ZARVO_LOGIN_WINDOW": str(cls.WINDOW),
                                 "ZARVO_LOGIN_USER_LIMIT": "5", "ZARVO_LOGIN_ADDRESS_LIMIT": "10"})
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_burst_is_refused_past_the_limit_while_another_address_logs_in(self):
        attacker, colleague = "198.51.100.7", "198.51.100.8"
        got = [login_from(self.server, attacker, STAFF_USER, "wrong-%d" % i) for i in range(12)]
        self.assertTrue(all(refused_password(r) for r in got[:5]), got[:5])
        refused = got[5:]
        for r in refused:
            self.assertEqual(r.status, 429, r)
            self.assertGreaterEqual(int(r.header("Retry-After")), 1)
            self.assertIn("text/html", r.header("Content-Type"))
            self.assertIn("ลองใหม่อีกครั้งใน %s วินาที" % r.header("Retry-After"), r.text)
            self.assertIn('action="/login"', r.text)  # the login page itself
        # The right password from the throttled address is refused too, without a look.
        self.assertEqual(login_from(self.server, attacker, STAFF_USER, STAFF_PASSWORD).status, 429)
        # The real user elsewhere is not locked out.
        self.assertTrue(logged_in(login_from(self.server, colleague, STAFF_USER, STAFF_PASSWORD)))
        # Once the window has passed, the address may try again, and a success clears it.
        time.sleep(self.WINDOW + 0.5)
        self.assertTrue(logged_in(login_from(self.server, attacker, STAFF_USER, STAFF_PASSWORD)))
        self.assertTrue(refused_password(login_from(self.server, attacker, STAFF_USER, "wrong")))
        self.assertTrue(logged_in(login_from(self.server, attacker, STAFF_USER, STAFF_PASSWORD)))

    def test_delays_grow_with_further_failures(self):
        address = "198.51.100.21"
        for i in range(5):
            self.assertTrue(refused_password(login_from(self.server, address, OTHER_USER, "x%d" % i)))
        waits = []
        for _ in range(2):
            r = login_from(self.server, address, OTHER_USER, "again")
            self.assertEqual(r.status, 429)
            waits.append(int(r.header("Retry-After")))
            time.sleep(waits[-1] + 0.1)
            self.assertTrue(refused_password(login_from(self.server, address, OTHER_USER, "late")))
        self.assertLess(waits[0], waits[1])
        time.sleep(self.WINDOW + 0.5)

    def test_many_user_names_from_one_address_hit_the_address_limit(self):
        address = "198.51.100.33"
        got = [login_from(self.server, address, "nobody%d" % i, "x").status for i in range(12)]
        self.assertEqual(got[:10], [303] * 10)
        self.assertEqual(got[10:], [429, 429])
        self.assertIn("Login refused for client 198.51.100.33: too many failed attempts",
                      wait_for_log(self.server, "Login refused for client 198.51.100.33"))
        time.sleep(self.WINDOW + 0.5)

    def test_ipv6_clients_are_counted_per_64_network(self):
        got = [login_from(self.server, "2001:db8:1:2::%x" % (i + 1), STAFF_USER, "x").status for i in range(7)]
        self.assertEqual(got[:5], [303] * 5)
        self.assertEqual(got[5:], [429, 429])
        self.assertIn("Login refused for client 2001:db8:1:2::/64",
                      wait_for_log(self.server, "Login refused for client 2001:db8:1:2::/64"))
        time.sleep(self.WINDOW + 0.5)

    def test_repeated_failure_lines_are_written_with_a_count(self):
        mark = self.server.log_mark()
        # One wrong password each from 40 addresses: no address is throttled, every line alike.
        for i in range(40):
            self.assertTrue(refused_password(login_from(self.server, "203.0.113.%d" % (i + 1), "guess_me", "x")))
        log = self.server.log_since(mark, settle=1.5)
        line = "Login failed for user: guess_me (Invalid credentials)"
        written = log.count(line + "\n")
        counted = sum(int(n) for n in re.findall(re.escape(line) + r" \[repeated (\d+) more times\]\n", log))
        self.assertGreater(counted, 0, log)
        self.assertEqual(written + counted, 40, log)
        self.assertLess(written, 40)


class UntrustedForwarding(ServerTest):
    """Without a trusted proxy, X-Forwarded-For is the client's own word and is ignored."""
    demo = False
    setup_db = staticmethod(add_staff)

    def test_forwarded_address_from_an_untrusted_peer_is_ignored(self):
        got = [login_from(self.server, "192.0.2.%d" % (i + 1), OTHER_USER, "x").status for i in range(7)]
        self.assertEqual(got[:5], [303] * 5)
        self.assertEqual(got[5:], [429, 429])
        self.assertIn("Login refused for client 127.0.0.1: too many failed attempts",
                      wait_for_log(self.server, "Login refused for client 127.0.0.1"))
        self.assertNotIn("Login refused for client 192.0.2.", self.server.log)


class SharedDatabaseServer(Server):
    """A second instance on the database of `first`, with the same session key."""

    def __init__(self, first, **kw):
        super().__init__(demo=False, **kw)
        self.first = first
        self.session_key = first.session_key

    def prepare(self):
        super().prepare()
        self.dbdir = self.first.dbdir

    def connection_string(self):
        return self.first.connection_string()

    def start_tds(self, port=None):
        self.tds = None

    def stop_tds(self):
        self.tds = None

    def start(self, wait=True):
        if not os.path.isdir(self.site):
            self.prepare()
        self.tds = object() if self.backend == "tds" else None  # the first instance's TDS server serves both
        try:
            return super().start(wait)
        finally:
            self.tds = None


GUARDED_PAGES = ["/backend_setting/main.html", "/backend_setting/main_news.html",
                 "/backend_setting/main_promotion.html", "/backend_setting/main_motorcycle_fuel.html"]


class Logout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a = Server(demo=False, setup_db=add_staff)
        cls.a.start()
        cls.b = SharedDatabaseServer(cls.a)
        cls.b.start()

    @classmethod
    def tearDownClass(cls):
        cls.b.cleanup()
        cls.a.cleanup()

    def add_row(self, name):
        con = self.a.db()
        try:
            cur = con.execute("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS, PN_STATUSCLOSE)"
                              " VALUES (?, 'P', 'O')", (name,))
            con.commit()
            return cur.lastrowid
        finally:
            con.close()

    def test_a_cookie_used_after_logout_is_refused_everywhere(self):
        cookie = self.a.login(STAFF_USER, STAFF_PASSWORD)
        for server in (self.a, self.b):
            self.assertEqual(server.get("/backend_setting/main.html", cookie=cookie).status, 200)
        r = self.a.get("/logout", cookie=cookie)
        self.assertEqual(r.status, 303)
        deleting = cookie_from(r)
        # The list holds the hash of the cookie's value, never the value.
        value = cookie.split("=", 1)[1]
        rows = self.a.sql("SELECT TOKEN_HASH, EXPIRES FROM CONFIG.REVOKED_SESSION")
        self.assertIn(hashlib.sha256(value.encode()).hexdigest(), [h for h, _ in rows])
        self.assertNotIn(value, [h for h, _ in rows])
        row_id = self.add_row("ต้องไม่เปลี่ยน")
        for server in (self.a, self.b):
            for path in GUARDED_PAGES:
                with self.subTest(server=server.port, path=path):
                    r = server.get(path, cookie=cookie)
                    self.assertEqual(r.status, 303)
                    self.assertEqual(r.header("Location"), "/backend_setting/index.html")
                    r = server.get(path, cookie=deleting)
                    self.assertEqual(r.status, 303)
            for path, body in (("/api/promotion/toggle-status", {"ID": row_id, "Status": "C"}),
                               ("/api/promotion/delete", {"ids": [row_id]})):
                with self.subTest(server=server.port, path=path):
                    self.assertEqual(server.post_json(path, body, cookie=cookie).status, 303)
            for path in ("/api/promotion/save", "/api/news/save", "/api/news/update"):
                with self.subTest(server=server.port, path=path):
                    r = server.post_multipart(path, [("PN_NAME", "x"), ("PN_ID", str(row_id))], cookie=cookie)
                    self.assertEqual(r.status, 303)
        self.assertEqual(self.a.sql("SELECT PN_STATUSCLOSE FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?",
                                    (row_id,)), [("O",)])
        self.assertEqual(self.a.sql("SELECT COUNT(*) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0], 1)

    def test_the_cookie_of_the_logout_reply_names_nobody(self):
        import base64
        cookie = self.a.login(STAFF_USER, STAFF_PASSWORD)
        deleting = cookie_from(self.a.request("POST", "/logout", cookie=cookie))
        signed = base64.urlsafe_b64decode(deleting.split("=", 1)[1])
        payload = signed.split(b"|")[1]
        self.assertEqual(base64.urlsafe_b64decode(payload), b"")
        self.assertEqual(self.b.get("/backend_setting/main.html", cookie=deleting).status, 303)
        self.assertEqual(self.a.get("/backend_setting/main.html", cookie=cookie).status, 303)

    def test_logout_on_the_other_instance_and_other_sessions_stay(self):
        # Two logins within one second: each session is its own, and a logout ends only it.
        first = self.a.login(STAFF_USER, STAFF_PASSWORD)
        second = self.a.login(STAFF_USER, STAFF_PASSWORD)
        self.assertNotEqual(first, second)
        self.assertEqual(self.b.request("POST", "/logout", cookie=first).status, 303)
        self.assertEqual(self.a.get("/backend_setting/main.html", cookie=first).status, 303)
        self.assertEqual(self.a.get("/backend_setting/main.html", cookie=second).status, 200)
        # Logging out twice with the same cookie is no error.
        mark = self.a.log_mark()
        self.assertEqual(self.a.get("/logout", cookie=first).status, 303)
        self.assertNotIn("error", self.a.log_since(mark))

    def test_expired_entries_are_removed(self):
        self.a.sql("INSERT INTO CONFIG.REVOKED_SESSION (TOKEN_HASH, EXPIRES) VALUES ('old', 1000)")
        cookie = self.a.login(STAFF_USER, STAFF_PASSWORD)
        self.a.get("/logout", cookie=cookie)
        hashes = [h for (h,) in self.a.sql("SELECT TOKEN_HASH FROM CONFIG.REVOKED_SESSION")]
        self.assertNotIn("old", hashes)
        self.assertTrue(hashes)


class MissingRevocationTable(unittest.TestCase):
    """A database made before the list existed. On SQL Server, which the server never
    alters, it says once that logout cannot end sessions, and goes on as before; the
    embedded backend brings its own file up to the current schema at start."""

    @unittest.skipUnless(BACKEND == "sqlite", "the embedded backend's own upgrade")
    def test_missing_table_is_added_by_the_embedded_backend(self):
        server = Server(demo=False, setup_db=add_staff)
        try:
            server.prepare()
            server.sql("DROP TABLE CONFIG.REVOKED_SESSION")
            server.start()
            cookie = server.login(STAFF_USER, STAFF_PASSWORD)
            self.assertEqual(server.get("/logout", cookie=cookie).status, 303)
            self.assertEqual(server.get("/backend_setting/main.html", cookie=cookie).status, 303)
            self.assertEqual(server.log.count("added table REVOKED_SESSION"), 1, server.log)
            self.assertNotIn("logout cannot end sessions on the server", server.log)
        finally:
            server.cleanup()

    @unittest.skipUnless(BACKEND == "tds", "a SQL Server database is never altered")
    def test_missing_table(self):
        server = Server(demo=False, setup_db=add_staff)
        try:
            server.prepare()
            server.sql("DROP TABLE CONFIG.REVOKED_SESSION")
            server.start()
            for _ in range(2):
                cookie = server.login(STAFF_USER, STAFF_PASSWORD)
                r = server.get("/logout", cookie=cookie)
                self.assertEqual(r.status, 303)
                self.assertEqual(r.header("Location"), "/backend_setting/index.html")
                self.assertEqual(server.get("/backend_setting/main.html", cookie=cookie).status, 200)
                time.sleep(1.1)
            log = wait_for_log(server, "logout cannot end sessions on the server")
            self.assertEqual(log.count("logout cannot end sessions on the server"), 1, log)
        finally:
            server.cleanup()


POLICY = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'self'; "
                               "frame-ancestors 'none'; form-action 'self'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "strict-origin-when-cross-origin",
    "X-Frame-Options": "DENY",
}


class Replies(ServerTest):
    demo = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cookie = cls.server.login()
        pictures = os.path.join(cls.server.site, "images", "promotions")
        os.makedirs(pictures, exist_ok=True)
        with open(os.path.join(pictures, "p.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + b"\0" * 32)

    def test_browser_protections_on_pages_api_and_files(self):
        for path, cookie, status in (("/", None, 200), ("/news", None, 200), ("/branches", None, 200),
                                     ("/backend_setting/index.html", None, 200),
                                     ("/backend_setting/main_news.html", self.cookie, 200),
                                     ("/backend_setting/main.html", None, 303),
                                     ("/api/branches?pr_code=10", None, 200),
                                     ("/assets/css/site.css", None, 200),
                                     ("/backend_setting/js/login.js", None, 200),
                                     ("/missing-file.txt", None, 404)):
            with self.subTest(path=path):
                r = self.server.get(path, cookie=cookie)
                self.assertEqual(r.status, status)
                for name, value in POLICY.items():
                    self.assertEqual(r.header(name), value, name)
                self.assertIsNone(r.header("Strict-Transport-Security"))
        # Uploaded files keep their stricter policy of their own.
        r = self.server.get("/images/promotions/p.png")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.header("Content-Security-Policy").startswith("sandbox"))
        self.assertEqual(r.header("X-Frame-Options"), "DENY")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def test_upload_folders_are_not_listed(self):
        for path in ("/images/", "/images/promotions/", "/images/promotions", "/images/news/"):
            os.makedirs(os.path.join(self.server.site, "images", "news"), exist_ok=True)
            with self.subTest(path=path):
                r = self.server.get(path)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.text, "404 page not found\n")
                self.assertNotIn(b"p.png", r.body)
        # Other listings stay.
        r = self.server.get("/assets/css/")
        self.assertEqual(r.status, 200)
        self.assertIn(b"site.css", r.body)

    def test_a_60_kb_path_logs_a_bounded_line(self):
        mark = self.server.log_mark()
        path = "/backend_setting/" + "a" * 60000
        self.assertEqual(self.server.get(path).status, 303)
        log = self.server.log_since(mark)
        line = [l for l in log.splitlines() if "Unauthorized access attempt to: " in l]
        self.assertEqual(len(line), 1, log[:2000])
        self.assertLess(len(line[0].encode()), 400)
        self.assertTrue(line[0].endswith("/backend_setting/" + "a" * 183 + "…(60017 bytes)"), line[0][:400])

    def test_long_user_name_logs_a_bounded_line(self):
        mark = self.server.log_mark()
        name = "ก" * 20000
        self.server.post_form("/login", {"USER": name, "PASS": "x"})
        log = self.server.log_since(mark)
        self.assertIn("Login attempt for user: " + "ก" * 66 + "…(60000 bytes)\n", log)
        self.assertLess(max(len(l.encode()) for l in log.splitlines()), 400)


class CrossSite(ServerTest):
    demo = False
    setup_db = staticmethod(add_staff)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cookie = cls.server.login(STAFF_USER, STAFF_PASSWORD)
        cls.own = "http://127.0.0.1:%d" % cls.server.port

    def add_row(self, name):
        con = self.server.db()
        try:
            cur = con.execute("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS, PN_STATUSCLOSE)"
                              " VALUES (?, 'P', 'O')", (name,))
            con.commit()
            return cur.lastrowid
        finally:
            con.close()

    def status_of(self, row_id):
        rows = self.server.sql("SELECT PN_STATUSCLOSE FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?", (row_id,))
        return rows[0][0] if rows else None

    def json_post(self, path, value, headers):
        h = {"Content-Type": "application/json"}
        h.update(headers)
        return self.server.request("POST", path, body=json.dumps(value), headers=h, cookie=self.cookie)

    def test_other_sites_are_refused_and_change_nothing(self):
        row_id = self.add_row("ข้ามเว็บ")
        count = self.server.sql("SELECT COUNT(*) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0]
        for headers in ({"Origin": "https://evil.example"}, {"Origin": "null"},
                        {"Origin": "http://127.0.0.1:1"},
                        {"Referer": "https://evil.example/page.html"},
                        {"Origin": "https://evil.example", "Referer": self.own + "/backend_setting/main.html"}):
            with self.subTest(headers=headers):
                r = self.json_post("/api/promotion/toggle-status", {"ID": row_id, "Status": "C"}, headers)
                self.assertEqual(r.status, 403)
                r = self.json_post("/api/promotion/delete", {"ids": [row_id]}, headers)
                self.assertEqual(r.status, 403)
                from harness import multipart_body
                body, ctype = multipart_body([("PN_NAME", "จากเว็บอื่น"), ("PN_STATUS", "O")])
                h = {"Content-Type": ctype}
                h.update(headers)
                for path in ("/api/promotion/save", "/api/news/save", "/api/news/update"):
                    r = self.server.request("POST", path, body=body, headers=h, cookie=self.cookie)
                    self.assertEqual(r.status, 403, path)
        self.assertEqual(self.status_of(row_id), "O")
        self.assertEqual(self.server.sql("SELECT COUNT(*) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0], count)
        line = "Cross-site request refused: POST /api/promotion/toggle-status from https://evil.example"
        self.assertIn(line, wait_for_log(self.server, line))

    def test_the_site_itself_and_clients_without_either_header_may_write(self):
        for headers in ({"Origin": self.own}, {"Referer": self.own + "/backend_setting/main_promotion.html"},
                        {"Origin": "HTTP://127.0.0.1:%d" % self.server.port}, {}):
            with self.subTest(headers=headers):
                row_id = self.add_row("เว็บเดียวกัน")
                r = self.json_post("/api/promotion/toggle-status", {"ID": row_id, "Status": "C"}, headers)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(self.status_of(row_id), "C")
                r = self.json_post("/api/promotion/delete", {"ids": [row_id]}, headers)
                self.assertEqual(r.status, 200, r)
                self.assertIsNone(self.status_of(row_id))

    def test_logout_by_post_from_another_site_is_refused_by_get_allowed(self):
        cookie = self.server.login(OTHER_USER, OTHER_PASSWORD)
        r = self.server.request("POST", "/logout", cookie=cookie, headers={"Origin": "https://evil.example"})
        self.assertEqual(r.status, 403)
        self.assertEqual(self.server.get("/backend_setting/main.html", cookie=cookie).status, 200)
        r = self.server.request("GET", "/logout", cookie=cookie, headers={"Referer": "https://evil.example/"})
        self.assertEqual(r.status, 303)
        self.assertEqual(self.server.get("/backend_setting/main.html", cookie=cookie).status, 303)


class CrossSiteBehindAProxy(ServerTest):
    """Behind a proxy that rewrites Host, the site's origin comes from ZARVO_PUBLIC_ORIGIN."""
    demo = False
    setup_db = staticmethod(add_staff)

    @classmethod
    def setUpClass(cls):
        cls.server = Server(demo=False, setup_db=add_staff, env={"ZARVO_PUBLIC_ORIGIN": "https://shop.example"})
        cls.server.start()
        cls.cookie = cls.server.login(STAFF_USER, STAFF_PASSWORD)

    def test_public_origin_is_the_site(self):
        con = self.server.db()
        row_id = con.execute("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS, PN_STATUSCLOSE)"
                             " VALUES ('x', 'P', 'O')").lastrowid
        con.commit()
        con.close()
        for origin, status in (("http://127.0.0.1:%d" % self.server.port, 403), ("http://shop.example", 403),
                               ("https://shop.example:443", 200), ("https://shop.example", 200)):
            with self.subTest(origin=origin):
                r = self.server.request("POST", "/api/promotion/toggle-status",
                                        body=json.dumps({"ID": row_id, "Status": "C"}),
                                        headers={"Content-Type": "application/json", "Origin": origin},
                                        cookie=self.cookie)
                self.assertEqual(r.status, status)


if __name__ == "__main__":
    unittest.main()
