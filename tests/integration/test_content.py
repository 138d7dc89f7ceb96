"""The content API over HTTP: rows checked in the database, files on disk, and no
temporary upload file left behind however a request ends."""
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

from harness import ServerTest, multipart_body, staff_member

STAFF_USER = "content_it"
STAFF_PASSWORD = "pw-สำหรับทดสอบ"
JPEG = b"\xff\xd8\xff\xe0"  # the first bytes of a JPEG picture: the endpoints store only pictures
PNG = b"\x89PNG\r\n\x1a\n"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


add_staff = staff_member("E9001", STAFF_USER, STAFF_PASSWORD, "เนื้อหา", nick="ที")

# A 4000x3000 camera-sized JPEG (about 3 MB): gradients under fine noise, as a photo's
# bytes are. Made with PIL from Debian's python3-pil, in the system interpreter when the
# one running the tests has no PIL.
PHOTO_SCRIPT = r"""
import sys
from PIL import Image, ImageChops
w, h = 4000, 3000
r = Image.linear_gradient("L").resize((w, h))
g = Image.radial_gradient("L").resize((w, h))
b = r.transpose(Image.Transpose.ROTATE_90).resize((w, h))
n = Image.effect_noise((w, h), 6)
img = Image.merge("RGB", [ImageChops.add(c, n, 1, -128) for c in (r, g, b)])
img.save(sys.stdout.buffer, "JPEG", quality=88)
"""
_photo = None


def camera_photo():
    global _photo
    if _photo is None:
        try:
            import PIL  # noqa: F401
            python = sys.executable
        except ImportError:
            python = "/usr/bin/python3"
        _photo = subprocess.run([python, "-c", PHOTO_SCRIPT], check=True, stdout=subprocess.PIPE).stdout
    return _photo


class ContentTest(ServerTest):
    demo = False
    setup_db = staticmethod(add_staff)
    # Room for the uploads beyond the multipart memory limit below.
    env = {"ZARVO_MAX_IMAGE_BYTES": str(64 << 20)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cookie = cls.server.login(STAFF_USER, STAFF_PASSWORD)

    # ---- helpers ----------------------------------------------------------
    def query(self, statement, params=()):
        # Stored names may be cut inside a UTF-8 character: read them as file names are.
        con = self.server.db()
        con.text_factory = lambda b: b.decode("utf-8", "surrogateescape")
        try:
            return con.execute(statement, params).fetchall()
        finally:
            con.close()

    def rows(self, where="1=1", params=()):
        return self.query(
            "SELECT PN_ID, PN_NAME, PN_IMG_1, PN_IMG_2, PN_IMG_3, PN_IMG_4, PN_STATUS, PN_STATUSCLOSE, US_NAME,"
            " US_NAMEEDIT FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE " + where + " ORDER BY PN_ID", params)

    def row_count(self):
        return self.server.sql("SELECT COUNT(*) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0]

    def add_row(self, name, status="P"):
        con = self.server.db()
        try:
            cur = con.execute("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS, PN_STATUSCLOSE)"
                              " VALUES (?, ?, 'O')", (name, status))
            con.commit()
            return cur.lastrowid
        finally:
            con.close()

    def upload_dir(self, folder):
        return os.path.join(self.server.site, "images", folder)

    def files_in(self, folder):
        d = self.upload_dir(folder)
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def temp_files(self):
        return os.listdir(self.server.tmpdir)

    def wait_no_temp_files(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not self.temp_files():
                return
            time.sleep(0.05)
        self.fail("temporary files left: %r" % self.temp_files())

    def reply(self, r):
        self.assertEqual(r.header("Content-Type"), "application/json", r)
        self.assertTrue(r.body.endswith(b"\n"), r)
        return json.loads(r.body)

    def assert_rows_have_files(self):
        for row in self.rows():
            folder = "promotions" if row[6] == "P" else "news"
            for name in row[2:6]:
                if name:
                    self.assertTrue(os.path.isfile(os.path.join(self.upload_dir(folder), name)), name)

    def tearDown(self):
        self.assert_rows_have_files()

    # ---- promotion save ---------------------------------------------------
    def test_promotion_save_prefers_pn_images_and_serves_the_files(self):
        before = self.row_count()
        r = self.server.post_multipart(
            "/api/promotion/save",
            fields=[("PN_NAME", "โปรสงกรานต์"), ("PN_DATE", "2025-04-13"), ("PN_TIME", "09:30"),
                    ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O"), ("US_NAME", "someone-else")],
            files=[("PN_IMAGES[]", "ignored.jpg", JPEG + b"IGNORED", "image/jpeg"),
                   ("PN_IMAGES", "C:\\Users\\staff\\first.jpg", JPEG + b"FIRST", "image/jpeg"),
                   ("PN_IMAGES", "second.png", b"\x89PNG second", "image/png")],
            cookie=self.cookie)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, "{\"message\":\"บันทึกข้อมูลเสร็จแล้ว 2 รายการ\",\"success\":true}\n".encode())
        new = self.rows("PN_ID > (SELECT MAX(PN_ID) - 2 FROM CONFIG.NEWQZT_PROMOTION_NEWS)")
        self.assertEqual(self.row_count(), before + 2)
        self.assertRegex(new[0][2], r"^\d{19}_0_first\.jpg$")
        self.assertRegex(new[1][2], r"^\d{19}_1_second\.png$")
        for row in new:
            self.assertEqual(row[1], "โปรสงกรานต์")
            self.assertEqual(row[8], STAFF_USER)
        self.assertNotIn("ignored", " ".join(self.files_in("promotions")))
        served = self.server.get("/images/promotions/" + new[0][2])
        self.assertEqual(served.status, 200)
        self.assertEqual(served.body, JPEG + b"FIRST")

    def test_camera_photos_are_stored_byte_identical(self):
        photo = camera_photo()
        self.assertTrue(photo.startswith(b"\xff\xd8\xff") and photo.endswith(b"\xff\xd9"))
        self.assertTrue(2 << 20 <= len(photo) <= 5 << 20, len(photo))
        # A second picture whose bytes hold line breaks and the opening of a delimiter.
        edited = photo[: len(photo) // 2] + b"\r\n--\r\n------zarvo\r\n\r\n" + photo[len(photo) // 2:]
        before = self.row_count()
        r = self.server.post_multipart(
            "/api/promotion/save", fields=[("PN_NAME", "ภาพถ่าย"), ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
            files=[("PN_IMAGES", "IMG_1001.jpg", photo, "image/jpeg"),
                   ("PN_IMAGES", "IMG_1002.jpg", edited, "image/jpeg")],  # the body's last part
            cookie=self.cookie)
        self.assertEqual(self.reply(r), {"message": "บันทึกข้อมูลเสร็จแล้ว 2 รายการ", "success": True})
        self.assertEqual(self.row_count(), before + 2)
        new = self.rows("PN_ID > (SELECT MAX(PN_ID) - 2 FROM CONFIG.NEWQZT_PROMOTION_NEWS)")
        for row, sent in zip(new, (photo, edited)):
            with open(os.path.join(self.upload_dir("promotions"), row[2]), "rb") as f:
                self.assertTrue(f.read() == sent, row[2])
            self.assertEqual(self.server.get("/images/promotions/" + row[2]).body, sent)
        # A news save, the photo in its first slot.
        r = self.server.post_multipart(
            "/api/news/save", fields=[("PN_NAME", "ข่าวภาพ"), ("PN_STATUS", "PN"), ("PN_TYPE", "N1")],
            files=[("PN_IMAGES[]", "IMG_1003.jpg", photo, "image/jpeg")], cookie=self.cookie)
        self.assertTrue(self.reply(r)["success"], r.body)
        name = self.rows("PN_ID = (SELECT MAX(PN_ID) FROM CONFIG.NEWQZT_PROMOTION_NEWS)")[0][2]
        with open(os.path.join(self.upload_dir("news"), name), "rb") as f:
            self.assertTrue(f.read() == photo, name)
        self.wait_no_temp_files()

    def test_promotion_save_without_images(self):
        before = self.row_count()
        mark = self.server.log_mark()
        r = self.server.post_multipart("/api/promotion/save", fields=[("PN_NAME", "x")], cookie=self.cookie)
        self.assertEqual(self.reply(r), {"message": "กรุณาเลือกรูปภาพอย่างน้อย 1 รูป", "success": False})
        self.assertRegex(self.server.log_since(mark), STAMP + "Received 0 files for PN_IMAGES\n")
        self.assertEqual(self.row_count(), before)

    def test_promotion_save_form_that_does_not_parse(self):
        mark = self.server.log_mark()
        r = self.server.post_form("/api/promotion/save", {"PN_NAME": "x"}, cookie=self.cookie)
        self.assertEqual(r.status, 500)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        text = r.text.rstrip("\n")
        self.assertIn("Error parsing multipart form: " + text, self.server.log_since(mark))

    def test_visitor_is_redirected_and_nothing_is_read(self):
        before = self.row_count()
        for path in ("/api/promotion/save", "/api/news/save", "/api/news/update",
                     "/api/promotion/toggle-status", "/api/promotion/delete"):
            body, ctype = multipart_body([("PN_NAME", "x")], [("PN_IMAGES", "a.jpg", JPEG + b"a", "image/jpeg")])
            r = self.server.request("POST", path, body=body, headers={"Content-Type": ctype})
            self.assertEqual(r.status, 303, path)
            self.assertEqual(r.header("Location"), "/backend_setting/index.html")
        self.assertEqual(self.row_count(), before)

    def test_wrong_methods(self):
        for path in ("/api/promotion/save", "/api/news/save", "/api/news/update"):
            r = self.server.get(path, cookie=self.cookie)
            self.assertEqual((r.status, r.header("Content-Type"), r.body),
                             (405, "text/plain; charset=utf-8", b"Method not allowed\n"), path)
        for path in ("/api/promotion/toggle-status", "/api/promotion/delete"):
            r = self.server.get(path, cookie=self.cookie)
            self.assertEqual(r.status, 405, path)
            self.assertEqual(self.reply(r), {"message": "Method not allowed", "success": False})

    # ---- news save and update ---------------------------------------------
    def test_five_news_images_are_refused_with_nothing_stored(self):
        before, files_before = self.row_count(), self.files_in("news")
        files = [("PN_IMAGES", f"n{i}.jpg", JPEG + b"x", "image/jpeg") for i in range(5)]
        r = self.server.post_multipart("/api/news/save", fields=[("PN_NAME", "ข่าว")], files=files,
                                       cookie=self.cookie)
        self.assertEqual(self.reply(r), {"message": "สามารถอัพโหลดรูปภาพได้สูงสุด 4 รูปเท่านั้น", "success": False})
        self.assertEqual(self.row_count(), before)
        self.assertEqual(self.files_in("news"), files_before)

    def test_news_save_cuts_a_258_byte_title(self):
        title = "ข" * 86
        self.assertEqual(len(title.encode()), 258)
        long_name = "ภาพ" * 30 + ".jpeg"  # 275 bytes: cut to a 100-byte stored name
        r = self.server.post_multipart(
            "/api/news/save",
            fields=[("PN_NAME", title), ("PN_DATE", "2025-03-07"), ("PN_TIME", "14:05"), ("PN_STATUS", "PN"),
                    ("PN_TYPE", "N"), ("PN_STATUSCLOSE", "O")],
            files=[("PN_IMAGES", long_name, JPEG + b"one", "image/jpeg"), ("PN_IMAGES", "two.jpg", JPEG + b"two", "image/jpeg")],
            cookie=self.cookie)
        self.assertEqual(self.reply(r), {"message": "บันทึกข้อมูลข่าวเสร็จเรียบร้อยแล้ว", "success": True})
        row = self.rows("PN_ID = (SELECT MAX(PN_ID) FROM CONFIG.NEWQZT_PROMOTION_NEWS)")[0]
        self.assertEqual(row[1], "ข" * 85)
        self.assertRegex(row[3], r"^news_\d{19}_1_two\.jpg$")
        self.assertEqual((row[4], row[5]), ("", ""))
        # The first name is cut to 100 bytes, inside a Thai character, and stored so on disk.
        cut = ("ภาพ" * 30).encode()[:68] + b".jpeg"
        on_disk = [n for n in os.listdir(os.fsencode(self.upload_dir("news"))) if n.endswith(cut)]
        self.assertEqual(len(on_disk), 1)
        self.assertEqual(len(on_disk[0]), 100)
        self.assertRegex(on_disk[0][:27], rb"^news_\d{19}_0_$")
        if self.server.backend == "sqlite":
            self.assertEqual(os.fsencode(row[2]), on_disk[0])
        # A SQL Server column holds Unicode text, so the broken character cannot reach it
        # as it is: the row would name another file. Leave no such row behind.
        self.server.sql("DELETE FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID=?", (row[0],))

    def test_news_update_slots_two_and_four(self):
        news_id = self.add_row("ข่าวเดิม", status="PN")
        self.server.sql("UPDATE CONFIG.NEWQZT_PROMOTION_NEWS SET PN_IMG_1='keep1.jpg', PN_IMG_2='old2.jpg',"
                        " PN_IMG_3='keep3.jpg', PN_IMG_4='old4.jpg', US_NAME='creator' WHERE PN_ID=?", (news_id,))
        os.makedirs(self.upload_dir("news"), exist_ok=True)
        for name in ("keep1.jpg", "old2.jpg", "keep3.jpg", "old4.jpg"):
            open(os.path.join(self.upload_dir("news"), name), "wb").close()
        r = self.server.post_multipart(
            "/api/news/update",
            fields=[("PN_ID", str(news_id)), ("PN_NAME", "ข่าวใหม่"), ("PN_STATUS", "S"),
                    ("US_NAMEEDIT", "someone-else"), ("PN_DATEEDIT", "07/03/2568")],
            files=[("PN_IMG_4", "four.png", PNG + b"4", "image/png"), ("PN_IMG_2", "two.png", PNG + b"2", "image/png")],
            cookie=self.cookie)
        self.assertEqual(self.reply(r), {"message": "แก้ไขข้อมูลข่าวเรียบร้อยแล้ว", "success": True})
        row = self.rows("PN_ID=?", (news_id,))[0]
        self.assertEqual(row[1], "ข่าวใหม่")
        self.assertEqual(row[2], "keep1.jpg")
        self.assertRegex(row[3], r"^news_upd_\d{19}_2_two\.png$")
        self.assertEqual(row[4], "keep3.jpg")
        self.assertRegex(row[5], r"^news_upd_\d{19}_4_four\.png$")
        self.assertEqual((row[8], row[9]), ("creator", STAFF_USER))
        # Replaced pictures leave the site, into the withdrawn folder beside it: none is removed.
        self.assertNotIn("old2.jpg", self.files_in("news"))
        self.assertNotIn("old4.jpg", self.files_in("news"))
        self.assertIn("keep1.jpg", self.files_in("news"))
        withdrawn = os.path.join(os.path.dirname(self.server.site), "withdrawn", "news")
        self.assertTrue(os.path.isfile(os.path.join(withdrawn, "old2.jpg")))
        self.assertTrue(os.path.isfile(os.path.join(withdrawn, "old4.jpg")))

    # ---- toggle and delete --------------------------------------------------
    def test_toggle_with_any_key_case(self):
        pid = self.add_row("สลับ")
        mark = self.server.log_mark()
        r = self.server.post_json("/api/promotion/toggle-status", {"ID": pid, "Status": "C"}, cookie=self.cookie)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"{\"success\":true}\n")
        self.assertEqual(self.rows("PN_ID=?", (pid,))[0][7], "C")
        self.assertIn(f"✅ Toggled promotion {pid} to status C", self.server.log_since(mark))

    def test_toggle_refusals(self):
        pid = self.add_row("ไม่เปลี่ยน")
        cases = [
            ("null", 200, "Invalid status value"),
            (json.dumps({"id": pid, "status": "o"}), 200, "Invalid status value"),
            (json.dumps({"id": pid}), 200, "Invalid status value"),
            (json.dumps({"id": str(pid), "status": "C"}), 400, "Invalid request"),
            ("", 400, "Invalid request"),
        ]
        for raw, status, message in cases:
            r = self.server.post_json("/api/promotion/toggle-status", None, raw=raw, cookie=self.cookie)
            self.assertEqual(r.status, status, raw)
            self.assertEqual(self.reply(r), {"message": message, "success": False}, raw)
        self.assertEqual(self.rows("PN_ID=?", (pid,))[0][7], "O")

    def test_delete_with_ids_key_in_any_case_and_trailing_data(self):
        a, b, c = (self.add_row(f"ลบ {i}") for i in range(3))
        mark = self.server.log_mark()
        r = self.server.post_json("/api/promotion/delete", None, raw=json.dumps({"Ids": [a, b]}) + " trailing",
                                  cookie=self.cookie)
        self.assertEqual(r.body, b"{\"success\":true}\n")
        self.assertIn(f"✅ Deleted promotions: [{a} {b}]", self.server.log_since(mark))
        self.assertEqual(self.rows("PN_ID IN (?,?,?)", (a, b, c))[0][0], c)
        r = self.server.post_json("/api/promotion/delete", {"ID": c}, cookie=self.cookie)
        self.assertEqual(r.body, b"{\"success\":true}\n")
        self.assertEqual(self.rows("PN_ID=?", (c,)), [])

    def test_delete_null_and_empty_bodies(self):
        for raw in ("null", "{}", "{\"ids\":[],\"id\":0}"):
            r = self.server.post_json("/api/promotion/delete", None, raw=raw, cookie=self.cookie)
            self.assertEqual((r.status, self.reply(r)), (200, {"message": "No IDs provided", "success": False}), raw)
        for raw in ("", "[1,2]", "{\"ids\":5}"):
            r = self.server.post_json("/api/promotion/delete", None, raw=raw, cookie=self.cookie)
            self.assertEqual((r.status, self.reply(r)), (400, {"message": "Invalid request", "success": False}), raw)

    def test_delete_failing_on_one_id_deletes_nothing(self):
        ids = [self.add_row(f"แถว {i}") for i in range(3)]
        victim = ids[1]
        self.server.sql(f"CREATE TRIGGER CONFIG.refuse_delete BEFORE DELETE ON NEWQZT_PROMOTION_NEWS"
                        f" WHEN OLD.PN_ID = {victim} BEGIN SELECT RAISE(ABORT, 'row is protected'); END")
        try:
            mark = self.server.log_mark()
            r = self.server.post_json("/api/promotion/delete", {"ids": ids}, cookie=self.cookie)
            self.assertEqual(r.status, 200)
            self.assertEqual(self.reply(r), {"message": f"Error deleting ID {victim}", "success": False})
            self.assertRegex(self.server.log_since(mark), STAMP + f"❌ Error deleting promotion {victim}: .+")
            self.assertEqual([row[0] for row in self.rows("PN_ID IN (?,?,?)", ids)], ids)
        finally:
            self.server.sql("DROP TRIGGER CONFIG.refuse_delete")


class UploadEndingsTest(ServerTest):
    """Uploads that end badly or hold more than the parser keeps in memory."""
    demo = False
    setup_db = staticmethod(add_staff)
    # Room for the uploads beyond the multipart memory limit below.
    env = {"ZARVO_MAX_IMAGE_BYTES": str(64 << 20)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cookie = cls.server.login(STAFF_USER, STAFF_PASSWORD)

    def row_count(self):
        return self.server.sql("SELECT COUNT(*) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0]

    def wait_no_temp_files(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not os.listdir(self.server.tmpdir):
                return
            time.sleep(0.05)
        self.fail("temporary files left: %r" % os.listdir(self.server.tmpdir))

    def raw_request(self, body, content_type, length=None):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        head = (f"POST /api/promotion/save HTTP/1.1\r\nHost: localhost\r\nCookie: {self.cookie}\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {length if length is not None else len(body)}"
                "\r\n\r\n").encode()
        s.sendall(head)
        return s

    def big_image(self, size):
        return (b"\xff\xd8\xff\xe0" + os.urandom(1024)) * (size // 1028) + b"\xff\xd9"

    def test_upload_beyond_the_memory_limit(self):
        before = self.row_count()
        image = self.big_image(40 << 20)
        r = self.server.post_multipart("/api/promotion/save", fields=[("PN_NAME", "ใหญ่"), ("PN_STATUS", "P")],
                                       files=[("PN_IMAGES", "big.jpg", image, "image/jpeg")], cookie=self.cookie)
        self.assertEqual(json.loads(r.body), {"message": "บันทึกข้อมูลเสร็จแล้ว 1 รายการ", "success": True})
        self.assertEqual(self.row_count(), before + 1)
        name = self.server.sql("SELECT PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID DESC LIMIT 1")[0][0]
        path = os.path.join(self.server.site, "images", "promotions", name)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), image)
        self.wait_no_temp_files()

    def test_client_gone_mid_upload(self):
        before = self.row_count()
        body, ctype = multipart_body([("PN_NAME", "หาย")],
                                     [("PN_IMAGES", "gone.jpg", self.big_image(48 << 20), "image/jpeg")])
        s = self.raw_request(body, ctype)
        s.sendall(body[: 40 << 20])  # past the memory limit: the parser has a temporary file by now
        time.sleep(0.5)
        s.close()
        self.wait_no_temp_files()
        self.assertEqual(self.row_count(), before)
        self.assertTrue(self.server.proc.poll() is None)

    def test_truncated_multipart_body(self):
        before = self.row_count()
        mark = self.server.log_mark()
        body, ctype = multipart_body([("PN_NAME", "ขาด")],
                                     [("PN_IMAGES", "cut.jpg", self.big_image(36 << 20), "image/jpeg")])
        cut = body[: len(body) - 200]  # the closing boundary never comes
        s = self.raw_request(cut, ctype)
        s.sendall(cut)
        s.settimeout(60)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
            if b"\r\n\r\n" in reply and re.search(rb"Content-Length: (\d+)", reply):
                head, _, rest = reply.partition(b"\r\n\r\n")
                if len(rest) >= int(re.search(rb"Content-Length: (\d+)", head).group(1)):
                    break
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 500"), reply[:200])
        self.assertIn("Error parsing multipart form: ", self.server.log_since(mark))
        self.wait_no_temp_files()
        self.assertEqual(self.row_count(), before)


if __name__ == "__main__":
    unittest.main()
