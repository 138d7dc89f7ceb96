"""When staff access ends, what a request may make the server keep, and the database's
faults: a resigned employee or a changed password ends a session, passwords match byte
for byte, a logged-out cookie sends no body, kept bodies are bounded, files under
/images/ are served only as pictures, and the embedded database never takes a write it
cannot keep."""
import io
import json
import os
import shutil
import socket
import subprocess
import time
import unittest

from harness import BACKEND, Server, ServerTest, connect, multipart_body, read_until_closed, staff_member

STAFF_ID = "E7001"
STAFF_USER = "access_it"
STAFF_PASSWORD = "pw-Access1"
# The promise: a change in the ERP ends the session within a minute on every instance.
# The server rechecks every ZARVO_STAFF_RECHECK seconds; the tests wait up to the promise.
PROMISED = 60
MAX_IMAGE = 100_000
FORM_LIMIT = 65_536
# The largest body a staff form may send: ten pictures at the image limit, and the fields.
SPOOL_LIMIT = 10 * MAX_IMAGE + FORM_LIMIT


def read_head(sock, limit=30):
    sock.settimeout(limit)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def bmp_picture():
    try:
        from PIL import Image
    except ImportError:
        return subprocess.run(["/usr/bin/python3", "-c",
                               "import sys; from PIL import Image; Image.new('RGB', (3, 2), (200, 10, 10))"
                               ".save(sys.stdout.buffer, 'BMP')"], check=True, stdout=subprocess.PIPE).stdout
    out = io.BytesIO()
    Image.new("RGB", (3, 2), (200, 10, 10)).save(out, "BMP")
    return out.getvalue()


class AccessTest(ServerTest):
    demo = True
    setup_db = staticmethod(staff_member(STAFF_ID, STAFF_USER, STAFF_PASSWORD, "เข้าถึง"))
    env = {"ZARVO_STAFF_RECHECK": "1", "ZARVO_MAX_IMAGE_BYTES": str(MAX_IMAGE),
           "ZARVO_FORM_BODY_LIMIT": str(FORM_LIMIT)}

    def setUp(self):
        self.server.sql("UPDATE ZARVODB.EMPLOYEE SET EM_STATUS = 'NM', US_PASSWD = ? WHERE EMP_ID = ?",
                        (STAFF_PASSWORD, STAFF_ID))

    def main_page(self, cookie):
        return self.server.get("/backend_setting/main.html", cookie=cookie)

    def add_row(self):
        con = self.server.db()
        try:
            cur = con.execute("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS, PN_STATUSCLOSE)"
                              " VALUES ('เข้าถึง', 'P', 'O')")
            con.commit()
            return cur.lastrowid
        finally:
            con.close()

    def toggle(self, cookie, pid, status="C"):
        return self.server.post_json("/api/promotion/toggle-status", {"id": pid, "status": status}, cookie=cookie)

    def wait_refused(self, cookie):
        """Seconds until the back office refuses the cookie; fails past the promise."""
        start = time.time()
        while time.time() - start < PROMISED:
            r = self.main_page(cookie)
            if r.status == 303:
                self.assertEqual(r.header("Location"), "/backend_setting/index.html")
                return time.time() - start
            self.assertEqual(r.status, 200)
            time.sleep(0.2)
        self.fail(f"the session was still admitted {PROMISED} s after the change")

    def spool_fds(self):
        """The server's open files in its temporary folder (an unnamed one shows as the
        folder itself)."""
        out = []
        fd_dir = f"/proc/{self.server.proc.pid}/fd"
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith(self.server.tmpdir):
                out.append(target)
        return out

    def upload_head(self, cookie, length=None, chunked=False):
        s = connect(self.server)
        body = f"Transfer-Encoding: chunked\r\n" if chunked else f"Content-Length: {length}\r\n"
        s.sendall((f"POST /api/promotion/save HTTP/1.1\r\nHost: localhost\r\nCookie: {cookie}\r\n"
                   "Content-Type: multipart/form-data; boundary=b\r\n" + body + "\r\n").encode())
        return s

    # ---- the session ends ---------------------------------------------------
    def test_a_resigned_employee_is_refused_pages_saves_and_uploads(self):
        cookie = self.server.login(STAFF_USER, STAFF_PASSWORD)
        pid = self.add_row()
        self.assertEqual(self.main_page(cookie).status, 200)
        self.assertTrue(json.loads(self.toggle(cookie, pid).body)["success"])

        self.server.sql("UPDATE ZARVODB.EMPLOYEE SET EM_STATUS = 'RS' WHERE EMP_ID = ?", (STAFF_ID,))
        mark = self.server.log_mark()
        self.wait_refused(cookie)
        r = self.toggle(cookie, pid, "O")
        self.assertEqual(r.status, 303)
        self.assertEqual(self.server.sql("SELECT PN_STATUSCLOSE FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?",
                                         (pid,))[0][0], "C")
        # An upload is refused from its header, before a byte of its body is read.
        s = self.upload_head(cookie, length=50 << 20)
        try:
            self.assertTrue(read_head(s).startswith("HTTP/1.1 303 "))
            self.assertEqual(self.spool_fds(), [])
        finally:
            s.close()
        self.assertIn("Unauthorized access attempt to: /backend_setting/main.html", self.server.log_since(mark))
        # A new login is refused as well.
        r = self.server.post_form("/login", {"USER": STAFF_USER, "PASS": STAFF_PASSWORD})
        self.assertEqual(r.header("Location"), "/backend_setting/index.html?error=invalid")

    def test_a_changed_password_ends_the_sessions_of_the_old_one(self):
        old = self.server.login(STAFF_USER, STAFF_PASSWORD)
        self.assertEqual(self.main_page(old).status, 200)
        self.server.sql("UPDATE ZARVODB.EMPLOYEE SET US_PASSWD = 'pw-Changed2' WHERE EMP_ID = ?", (STAFF_ID,))
        self.wait_refused(old)
        new = self.server.login(STAFF_USER, "pw-Changed2")
        self.assertEqual(self.main_page(new).status, 200)
        self.assertEqual(self.main_page(old).status, 303)

    # ---- passwords ----------------------------------------------------------
    def test_passwords_match_exactly(self):
        cases = [("demo", "demo1234", True), ("demo", "Demo1234", False), ("demo", "DEMO1234", False),
                 ("DEMO", "demo1234", True),  # the user name still matches in any case
                 ("demo", "demo1234 ", False), ("demo", "demo123", False)]
        for user, password, admitted in cases:
            with self.subTest(user=user, password=password):
                r = self.server.post_form("/login", {"USER": user, "PASS": password})
                self.assertEqual(r.status, 303)
                self.assertEqual(r.header("Location"),
                                 "/backend_setting/main.html" if admitted else "/backend_setting/index.html?error=invalid")

    def test_the_padding_of_a_fixed_width_column_is_not_part_of_the_password(self):
        self.server.sql("UPDATE ZARVODB.EMPLOYEE SET US_PASSWD = ? WHERE EMP_ID = ?", (STAFF_PASSWORD + "    ", STAFF_ID))
        cookie = self.server.login(STAFF_USER, STAFF_PASSWORD)
        self.assertEqual(self.main_page(cookie).status, 200)

    # ---- bodies -------------------------------------------------------------
    def test_a_logged_out_cookie_sends_no_body(self):
        cookie = self.server.login(STAFF_USER, STAFF_PASSWORD)
        self.assertEqual(self.server.get("/logout", cookie=cookie).status, 303)
        mark = self.server.log_mark()
        s = self.upload_head(cookie, length=SPOOL_LIMIT)
        try:
            head = read_head(s)
            self.assertTrue(head.startswith("HTTP/1.1 303 "), head)
            self.assertIn("Location: /backend_setting/index.html", head)
            self.assertEqual(self.spool_fds(), [])
            self.assertEqual(os.listdir(self.server.tmpdir), [])
        finally:
            s.close()
        self.assertIn("Unauthorized access attempt to: /api/promotion/save", self.server.log_since(mark))

    def test_a_body_beyond_the_largest_staff_form_is_refused(self):
        cookie = self.server.login(STAFF_USER, STAFF_PASSWORD)
        # Declared too large: 413 before a byte of it is sent.
        s = self.upload_head(cookie, length=SPOOL_LIMIT + 1)
        try:
            self.assertTrue(read_head(s).startswith("HTTP/1.1 413 "))
        finally:
            s.close()
        # Declared at the limit: read (and then refused as a form that does not parse).
        s = self.upload_head(cookie, length=SPOOL_LIMIT)
        try:
            s.sendall(b"x" * SPOOL_LIMIT)
            self.assertFalse(read_head(s).startswith("HTTP/1.1 413 "))
        finally:
            s.close()
        # Sent in chunks: cut off with 413 once it passes the limit.
        s = self.upload_head(cookie, chunked=True)
        sent = 0
        try:
            chunk = b"%x\r\n%s\r\n" % (16384, b"y" * 16384)
            while sent <= SPOOL_LIMIT + 16384:
                try:
                    s.sendall(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    break
                sent += 16384
            self.assertTrue(read_until_closed(s).startswith(b"HTTP/1.1 413 "))
        finally:
            s.close()
        self.assertGreater(sent, SPOOL_LIMIT - 16384)
        deadline = time.time() + 10
        while self.spool_fds() and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.spool_fds(), [])

    # ---- pictures -----------------------------------------------------------
    def test_a_text_beginning_with_bm_is_no_picture_and_a_bmp_is(self):
        cookie = self.server.login(STAFF_USER, STAFF_PASSWORD)
        folder = os.path.join(self.server.site, "images", "promotions")
        before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        html = b"BM<html><body><h1>\xe0\xb8\x82\xe0\xb9\x88\xe0\xb8\xb2\xe0\xb8\xa7</h1></body></html>\n" * 4
        r = self.server.post_multipart("/api/promotion/save", fields=[("PN_NAME", "โบรชัวร์"), ("PN_STATUS", "P")],
                                       files=[("PN_IMAGES", "brochure.html", html, "text/html")], cookie=cookie)
        reply = json.loads(r.body)
        self.assertFalse(reply["success"])
        self.assertIn("ไม่ใช่รูปภาพ", reply["message"])
        self.assertEqual(set(os.listdir(folder)) if os.path.isdir(folder) else set(), before)

        r = self.server.post_multipart("/api/promotion/save", fields=[("PN_NAME", "บิตแมป"), ("PN_STATUS", "P")],
                                       files=[("PN_IMAGES", "red.bmp", bmp_picture(), "image/bmp")], cookie=cookie)
        self.assertTrue(json.loads(r.body)["success"], r.body)

    def test_images_are_served_as_pictures_or_as_downloads(self):
        folder = os.path.join(self.server.site, "images", "promotions")
        os.makedirs(folder, exist_ok=True)
        png = b"\x89PNG\r\n\x1a\n" + b"\0" * 64
        files = {
            "page.html": (b"<html><script>alert(1)</script></html>", None),
            "named-as-picture.jpg": (b"<html><body>not a picture</body></html>", None),
            "text-with-bm.bmp": (b"BMW brochure <html></html>", None),
            "picture-named-html.html": (png, "image/png"),
            "red.bmp": (bmp_picture(), "image/bmp"),
            # Drawings put in place by hand (the demo's) are served as drawings by name and text.
            "drawing.svg": (b'<?xml version="1.0"?>\n<!-- demo -->\n<svg xmlns="http://www.w3.org/2000/svg"/>', "image/svg+xml"),
            "drawing-named-html.html": (b'<svg xmlns="http://www.w3.org/2000/svg"/>', None),
            "page-named-svg.svg": (b"<html><body>not a drawing</body></html>", None),
        }
        for name, (data, _) in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        try:
            for name, (data, picture) in files.items():
                with self.subTest(name=name):
                    r = self.server.get("/images/promotions/" + name)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.body, data)
                    if picture:
                        self.assertEqual(r.header("Content-Type"), picture)
                        self.assertIsNone(r.header("Content-Disposition"))
                    else:
                        self.assertEqual(r.header("Content-Type"), "application/octet-stream")
                        self.assertEqual(r.header("Content-Disposition"), "attachment")
                    self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        finally:
            for name in files:
                os.remove(os.path.join(folder, name))


@unittest.skipUnless(BACKEND == "sqlite", "the embedded backend's files")
class EmbeddedFileFaults(unittest.TestCase):
    """The embedded database's files misbehaving under a running server."""

    def setUp(self):
        self.server = Server(demo=True, setup_db=staff_member(STAFF_ID, STAFF_USER, STAFF_PASSWORD, "ไฟล์"))
        self.server.start()
        self.cookie = self.server.login(STAFF_USER, STAFF_PASSWORD)
        self.config = os.path.join(self.server.dbdir, "CONFIG.sqlite")
        self.pid = self.server.sql("SELECT MIN(PN_ID) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0]

    def tearDown(self):
        for name in os.listdir(self.server.dbdir):
            subprocess.run(["chattr", "-i", os.path.join(self.server.dbdir, name)], check=False)
        self.server.cleanup()

    def toggles(self, n=16, status=None):
        """n toggles at once, as many staff pages send them (to `status`, else alternating);
        their JSON replies."""
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            replies = list(pool.map(lambda i: self.server.post_json(
                "/api/promotion/toggle-status", {"id": self.pid, "status": status or "CO"[i % 2]},
                cookie=self.cookie), range(n)))
        return [json.loads(r.body) if r.status == 200 else {"success": False, "status": r.status} for r in replies]

    def status(self):
        return self.server.sql("SELECT PN_STATUSCLOSE FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?",
                               (self.pid,))[0][0]

    def ready(self):
        return self.server.get("/-/ready").status

    def wait_for(self, what, limit=30):
        deadline = time.time() + limit
        while time.time() < deadline:
            if what():
                return True
            time.sleep(0.2)
        return False

    def test_a_read_only_spell_ends_without_a_restart(self):
        self.assertTrue(all(r["success"] for r in self.toggles()))
        self.assertTrue(all(r["success"] for r in self.toggles(1, "O")))
        # The file and its write-ahead log, as a backup tool or an operator's mistake leaves them.
        files = [self.config, self.config + "-wal"]
        for f in files:
            subprocess.run(["chattr", "+i", f], check=True)
        try:
            replies = self.toggles(status="C")
            # No save is reported that was not made.
            self.assertEqual(self.status(), "C" if any(r["success"] for r in replies) else "O", replies)
            self.assertFalse(all(r["success"] for r in replies))
            self.assertEqual(self.ready(), 503)
        finally:
            for f in files:
                subprocess.run(["chattr", "-i", f], check=True)
        # Connections opened while the file was read-only are not kept: every save works again.
        self.assertTrue(self.wait_for(lambda: self.ready() == 200))
        self.assertTrue(all(r["success"] for r in self.toggles(status="C")))
        self.assertEqual(self.status(), "C")
        self.assertTrue(all(r["success"] for r in self.toggles()))
        self.assertIsNone(self.server.proc.poll())

    def test_a_deleted_database_file_takes_no_writes_until_it_is_back(self):
        aside = self.config + ".aside"
        before = self.server.sql("SELECT PN_STATUSCLOSE FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?", (self.pid,))
        mark = self.server.log_mark()
        os.rename(self.config, aside)
        try:
            replies = self.toggles(8)
            self.assertFalse(any(r["success"] for r in replies), replies)
            self.assertEqual(self.ready(), 503)
            log = self.server.log_since(mark)
            self.assertEqual(log.count("was deleted while the server ran"), 1, log)
            self.assertIn(self.config, log)
            self.assertFalse(os.path.exists(self.config), "an empty database was made in its place")
        finally:
            os.rename(aside, self.config)
        self.assertEqual(self.server.sql("SELECT PN_STATUSCLOSE FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?",
                                         (self.pid,)), before)
        self.assertTrue(self.wait_for(lambda: self.ready() == 200))
        self.assertTrue(all(r["success"] for r in self.toggles()))
        self.assertIn("Database files are back in", self.server.log_since(mark))

    def test_a_replaced_database_file_is_the_one_written_afterwards(self):
        copy = self.config + ".copy"
        shutil.copyfile(self.config, copy)
        os.replace(copy, self.config)  # another file, another inode, at the path
        self.assertTrue(self.wait_for(lambda: all(r["success"] for r in self.toggles(2))))
        status = self.server.sql("SELECT PN_STATUSCLOSE FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?", (self.pid,))
        r = self.server.post_json("/api/promotion/toggle-status", {"id": self.pid, "status": "C"}, cookie=self.cookie)
        self.assertTrue(json.loads(r.body)["success"])
        # The write reached the file at the path, not the one that was replaced.
        self.assertEqual(self.server.sql("SELECT PN_STATUSCLOSE FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?",
                                         (self.pid,))[0][0], "C", status)
        self.assertIn("is not the file the server opened", self.server.log)


@unittest.skipUnless(BACKEND == "sqlite", "the embedded backend's files")
class NewEmptyDatabase(unittest.TestCase):
    def test_making_a_new_empty_database_is_said_in_one_line(self):
        server = Server(demo=False)
        try:
            server.prepare()
            for name in os.listdir(server.dbdir):
                os.remove(os.path.join(server.dbdir, name))
            server.start()
            lines = [l for l in server.log.splitlines() if "new empty database" in l]
            self.assertEqual(len(lines), 2, server.log)  # CONFIG and ZARVODB, a line each
            for line in lines:
                self.assertIn(server.dbdir, line)
            server.stop()
            # Started again on the files it made: nothing is said.
            server.start()
            self.assertEqual(sum("new empty database" in l for l in server.log.splitlines()), 0, server.log)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
