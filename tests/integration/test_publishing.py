"""What staff publish, they control: no location leaves the server, withdrawn pictures
leave the site, promotions are edited in place, items have a start and an end, and staff
preview what visitors do not see.

Photos are made with PIL and tagged with exiftool as a phone writes them (GPS position,
orientation, camera); every file is read back with exiftool."""
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zoneinfo
from urllib.parse import quote

from harness import BACKEND, ServerTest, Server, multipart_body, staff_member, wait_for_file

STAFF_USER = "publish_it"
STAFF_PASSWORD = "pw-เผยแพร่"
add_staff = staff_member("E9301", STAFF_USER, STAFF_PASSWORD, "เผยแพร่", nick="พร")

GPS_TAGS = ["-GPSLatitude=16.4419", "-GPSLatitudeRef=N", "-GPSLongitude=102.8360", "-GPSLongitudeRef=E",
            "-Make=PhoneMaker", "-Model=Phone X"]

PHOTO_SCRIPT = r"""
import sys
from PIL import Image, ImageChops, ImageDraw
w, h, fmt = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
r = Image.linear_gradient("L").resize((w, h))
g = Image.radial_gradient("L").resize((w, h))
n = Image.effect_noise((w, h), 8)
img = Image.merge("RGB", [ImageChops.add(c, n, 1, -128) for c in (r, g, r)])
ImageDraw.Draw(img).rectangle([0, 0, w // 2, h // 2], fill=(220, 30, 30))
img.save(sys.stdout.buffer, fmt, quality=88)
"""


def python_with_pil():
    try:
        import PIL  # noqa: F401
        return sys.executable
    except ImportError:
        return "/usr/bin/python3"


def make_photo(directory, name, width, height, fmt="JPEG", tags=(), orientation=None):
    data = subprocess.run([python_with_pil(), "-c", PHOTO_SCRIPT, str(width), str(height), fmt], check=True,
                          stdout=subprocess.PIPE).stdout
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    args = list(tags)
    if orientation:
        args.append(f"-Orientation#={orientation}")
    if args:
        subprocess.run(["exiftool", "-q", "-overwrite_original", *args, path], check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(path, "rb") as f:
        return f.read()


def metadata(path):
    out = subprocess.run(["exiftool", "-j", "-G", "-a", "-n", path], check=True, stdout=subprocess.PIPE).stdout
    return json.loads(out)[0]


def gps_tags(path):
    return sorted(k for k in metadata(path) if "GPS" in k)


def today():
    return datetime.datetime.now(zoneinfo.ZoneInfo(os.environ.get("TZ", "Asia/Bangkok"))).date()


class PublishingTest(ServerTest):
    demo = False
    setup_db = staticmethod(add_staff)
    env = {"ZARVO_MAX_IMAGE_BYTES": str(20 << 20)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cookie = cls.server.login(STAFF_USER, STAFF_PASSWORD)
        cls.photos = tempfile.mkdtemp(prefix="zarvo-publish-")
        cls.phone = make_photo(cls.photos, "IMG_4001.jpg", 4000, 3000, tags=GPS_TAGS, orientation=6)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.photos, ignore_errors=True)

    # ---- helpers ------------------------------------------------------------
    def images_dir(self, *parts):
        return os.path.join(self.server.site, "images", *parts)

    def withdrawn_dir(self, *parts):
        return os.path.join(os.path.dirname(self.server.site), "withdrawn", *parts)

    def reply(self, r):
        self.assertEqual(r.header("Content-Type"), "application/json", r)
        return json.loads(r.body)

    def save_promotion(self, name, files, date="2025-01-15", open_code="O"):
        r = self.server.post_multipart(
            "/api/promotion/save",
            fields=[("PN_NAME", name), ("PN_DATE", date), ("PN_TIME", "09:30"), ("PN_STATUS", "P"),
                    ("PN_STATUSCLOSE", open_code)],
            files=files, cookie=self.cookie)
        self.assertTrue(self.reply(r)["success"], r.body)
        return self.server.sql("SELECT PN_ID, PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID DESC")[0]

    def add_row(self, name, status, date, end=None, open_code="O", detail=""):
        con = self.server.db()
        try:
            cur = con.execute(
                "INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS, PN_STATUSCLOSE, PN_DATE, PN_DATE_END,"
                " PN_DETAIL, PN_TYPE) VALUES (?, ?, ?, ?, ?, ?, 'N1')", (name, status, open_code, date, end, detail))
            con.commit()
            return cur.lastrowid
        finally:
            con.close()

    def wait_for(self, path, timeout=120):
        wait_for_file(self.server, path, timeout)

    def update(self, fields, files=(), cookie=None, headers=None):
        body, ctype = multipart_body(fields, files)
        h = {"Content-Type": ctype}
        h.update(headers or {})
        return self.server.request("POST", "/api/promotion/update", body=body, headers=h,
                                   cookie=self.cookie if cookie is None else cookie)

    # ---- 1. no location leaves the server -------------------------------------
    def test_no_stored_file_holds_a_location(self):
        png = make_photo(self.photos, "poster.png", 1080, 1350, fmt="PNG", tags=GPS_TAGS)
        webp = make_photo(self.photos, "poster.webp", 1200, 900, fmt="WEBP", tags=GPS_TAGS)
        for path in ("IMG_4001.jpg", "poster.png", "poster.webp"):
            self.assertNotEqual(gps_tags(os.path.join(self.photos, path)), [], path)  # the fixture has them
        pid, stored = self.save_promotion("โปรพิกัด", [("PN_IMAGES", "IMG_4001.jpg", self.phone, "image/jpeg")])
        r = self.server.post_multipart(
            "/api/news/save", fields=[("PN_NAME", "ข่าวพิกัด"), ("PN_STATUS", "PN"), ("PN_STATUSCLOSE", "O")],
            files=[("PN_IMAGES", "poster.png", png, "image/png"), ("PN_IMAGES", "poster.webp", webp, "image/webp")],
            cookie=self.cookie)
        self.assertTrue(self.reply(r)["success"], r.body)
        news = self.server.sql("SELECT PN_IMG_1, PN_IMG_2 FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID DESC")[0]
        self.wait_for(self.images_dir("promotions", "sized", stored + ".info"))
        for name in news:
            self.wait_for(self.images_dir("news", "sized", name + ".info"))
        # Every file under images/, originals and copies: no GPS tag at all.
        for root, _, names in os.walk(self.images_dir()):
            for n in names:
                self.assertEqual(gps_tags(os.path.join(root, n)), [], os.path.join(root, n))
        # The originals keep their size, orientation and camera.
        original = self.images_dir("promotions", stored)
        self.assertEqual(os.path.getsize(original), len(self.phone))
        tags = metadata(original)
        self.assertEqual(tags.get("EXIF:Orientation"), 6)
        self.assertEqual(tags.get("EXIF:Model"), "Phone X")
        self.assertEqual(tags.get("File:ImageWidth"), 4000)
        for name, sent in zip(news, (png, webp)):
            self.assertEqual(os.path.getsize(self.images_dir("news", name)), len(sent), name)
            self.assertEqual(metadata(self.images_dir("news", name)).get("EXIF:Make"), "PhoneMaker", name)
        # The item page links no original: its whole picture is the widest upright copy.
        page = self.server.get(f"/promotions/{pid}").text
        self.assertNotIn(f"/images/promotions/{quote(stored)}\"", page)
        self.assertNotIn("ต้นฉบับ", page)
        whole = re.search(r'href="(/images/promotions/sized/[^"]+\.2400\.jpg)">เปิดภาพขนาดเต็ม', page)
        self.assertIsNotNone(whole, page)
        served = self.server.get(whole.group(1).replace("&#43;", "+"))
        self.assertEqual(served.status, 200)
        self.assertEqual(served.header("Content-Type"), "image/jpeg")
        for url in re.findall(r'(?:src|srcset|content)="([^"]*)"', page):
            self.assertNotIn(f"/images/promotions/{quote(stored)} ", url + " ")

    def test_heif_pictures_are_refused_naming_the_accepted_formats(self):
        heic = b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic" + os.urandom(4000)
        before = self.server.sql("SELECT COUNT(*) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0]
        r = self.server.post_multipart(
            "/api/promotion/save", fields=[("PN_NAME", "heic"), ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
            files=[("PN_IMAGES", "IMG_0001.HEIC", heic, "image/heic")], cookie=self.cookie)
        reply = self.reply(r)
        self.assertFalse(reply["success"])
        self.assertIn("IMG_0001.HEIC", reply["message"])
        for fmt in ("JPG", "PNG", "GIF", "WebP"):
            self.assertIn(fmt, reply["message"])
        self.assertEqual(self.server.sql("SELECT COUNT(*) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0], before)

    # ---- 2. withdrawn pictures leave the site -------------------------------
    def test_deleting_a_promotion_withdraws_its_picture_and_copies(self):
        pid, stored = self.save_promotion("โปรลบ", [("PN_IMAGES", "gone.jpg", self.phone, "image/jpeg")])
        self.wait_for(self.images_dir("promotions", "sized", stored + ".info"))
        copy_url = f"/images/promotions/sized/{quote(stored)}.320.jpg"
        self.assertEqual(self.server.get(copy_url).status, 200)
        r = self.server.post_json("/api/promotion/delete", {"ids": [pid]}, cookie=self.cookie)
        self.assertEqual(self.reply(r), {"success": True})
        self.assertEqual(self.server.get(f"/images/promotions/{quote(stored)}").status, 404)
        self.assertEqual(self.server.get(copy_url).status, 404)
        self.assertEqual(self.server.get(f"/images/promotions/sized/{quote(stored)}.640.webp").status, 404)
        with open(self.withdrawn_dir("promotions", stored), "rb") as f:
            self.assertEqual(len(f.read()), len(self.phone))
        moved = os.listdir(self.withdrawn_dir("promotions", "sized"))
        self.assertIn(stored + ".info", moved)
        self.assertIn(stored + ".320.jpg", moved)
        self.assertFalse([n for n in os.listdir(self.images_dir("promotions", "sized")) if n.startswith(stored)])

    def test_a_news_update_withdraws_the_picture_it_replaces(self):
        first = make_photo(self.photos, "first.jpg", 800, 600)
        r = self.server.post_multipart(
            "/api/news/save", fields=[("PN_NAME", "ข่าวแทนรูป"), ("PN_STATUS", "PN"), ("PN_STATUSCLOSE", "O")],
            files=[("PN_IMAGES", "first.jpg", first, "image/jpeg")], cookie=self.cookie)
        self.assertTrue(self.reply(r)["success"])
        nid, old = self.server.sql("SELECT PN_ID, PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID DESC")[0]
        self.assertEqual(self.server.get(f"/images/news/{quote(old)}").status, 200)
        r = self.server.post_multipart(
            "/api/news/update", fields=[("PN_ID", str(nid)), ("PN_NAME", "ข่าวแทนรูป"), ("PN_STATUS", "PN")],
            files=[("PN_IMG_1", "second.jpg", self.phone, "image/jpeg")], cookie=self.cookie)
        self.assertTrue(self.reply(r)["success"])
        new = self.server.sql("SELECT PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?", (nid,))[0][0]
        self.assertNotEqual(new, old)
        self.assertEqual(self.server.get(f"/images/news/{quote(old)}").status, 404)
        self.assertEqual(self.server.get(f"/images/news/{quote(new)}").status, 200)
        self.assertTrue(os.path.isfile(self.withdrawn_dir("news", old)))
        # A closed item keeps its pictures.
        r = self.server.post_json("/api/promotion/toggle-status", {"id": nid, "status": "C"}, cookie=self.cookie)
        self.assertEqual(self.reply(r), {"success": True})
        self.assertEqual(self.server.get(f"/images/news/{quote(new)}").status, 200)

    # ---- 3. editing a promotion -----------------------------------------------
    def test_promotion_update_edits_in_place(self):
        pid, old = self.save_promotion("ชื่อเดิม", [("PN_IMAGES", "old.jpg", self.phone, "image/jpeg")])
        poster = make_photo(self.photos, "new.jpg", 1080, 1350)
        start = today().isoformat()
        end = (today() + datetime.timedelta(days=30)).isoformat()
        r = self.update([("PN_ID", str(pid)), ("PN_NAME", "ชื่อใหม่ สงกรานต์"), ("PN_DETAIL", "ลดทันที 5,000 บาท ทุกรุ่น"),
                         ("PN_DATE", start), ("PN_TIME", "08:15"), ("PN_DATE_END", end), ("PN_STATUSCLOSE", "O"),
                         ("PN_STATUS", "N")],
                        files=[("PN_IMG_1", "new.jpg", poster, "image/jpeg")])
        self.assertEqual(self.reply(r), {"message": "แก้ไขโปรโมชั่นเรียบร้อยแล้ว", "success": True})
        row = self.server.sql(
            "SELECT PN_ID, PN_NAME, PN_DETAIL, PN_DATE, PN_TIME, PN_DATE_END, PN_STATUS, PN_IMG_1, US_NAMEEDIT"
            " FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?", (pid,))[0]
        self.assertEqual(row[:7], (pid, "ชื่อใหม่ สงกรานต์", "ลดทันที 5,000 บาท ทุกรุ่น", start, "08:15:00", end, "P"))
        self.assertRegex(row[7], r"^\d{19}_0_new\.jpg$")
        self.assertEqual(row[8], STAFF_USER)
        self.assertTrue(os.path.isfile(self.withdrawn_dir("promotions", old)))
        self.assertEqual(self.server.get(f"/images/promotions/{quote(old)}").status, 404)
        # The page shows the description, and shares it.
        page = self.server.get(f"/promotions/{pid}").text
        self.assertIn("ลดทันที 5,000 บาท ทุกรุ่น</p>", page)
        self.assertIn('<meta property="og:description" content="ลดทันที 5,000 บาท ทุกรุ่น">', page)
        # An edit without a picture keeps it; clearing the end date stores none.
        r = self.update([("PN_ID", str(pid)), ("PN_NAME", "ชื่อใหม่"), ("PN_DATE", start), ("PN_DATE_END", ""),
                         ("PN_STATUSCLOSE", "C")])
        self.assertTrue(self.reply(r)["success"], r.body)
        after = self.server.sql("SELECT PN_IMG_1, PN_DATE_END, PN_STATUSCLOSE FROM CONFIG.NEWQZT_PROMOTION_NEWS"
                                " WHERE PN_ID = ?", (pid,))[0]
        self.assertEqual(after, (row[7], None, "C"))

    def test_promotion_update_refusals_change_nothing(self):
        pid, _ = self.save_promotion("คงเดิม", [("PN_IMAGES", "keep.jpg", self.phone, "image/jpeg")])
        news = self.add_row("ข่าว", "PN", "2025-01-01")
        good = {"PN_ID": str(pid), "PN_NAME": "ใหม่", "PN_DATE": "2025-02-01", "PN_TIME": "10:00",
                "PN_DATE_END": "", "PN_STATUSCLOSE": "O"}
        cases = [
            ({"PN_ID": "abc"}, "ไม่พบ"), ({"PN_ID": "999999"}, "ไม่พบ"), ({"PN_ID": str(news)}, "ไม่พบ"),
            ({"PN_NAME": "  "}, "ชื่อ"), ({"PN_DATE": "2025-02-30"}, "วันที่เริ่ม"), ({"PN_DATE": ""}, "วันที่เริ่ม"),
            ({"PN_DATE_END": "2025-01-31"}, "ไม่ก่อน"), ({"PN_DATE_END": "31/01/2026"}, "วันที่สิ้นสุด"),
            ({"PN_TIME": "25:00"}, "เวลา"), ({"PN_STATUSCLOSE": "open"}, "การแสดงผล"),
        ]
        before = self.server.sql("SELECT * FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID")
        files_before = sorted(os.listdir(self.images_dir("promotions")))
        for change, part in cases:
            with self.subTest(change=change):
                fields = dict(good, **change)
                r = self.update(list(fields.items()), files=[("PN_IMG_1", "x.jpg", self.phone, "image/jpeg")])
                self.assertEqual(r.status, 200)
                reply = self.reply(r)
                self.assertFalse(reply["success"])
                self.assertIn(part, reply["message"])
        r = self.update(list(good.items()), files=[("PN_IMG_1", "x.pdf", b"%PDF-1.7 not a picture", "image/jpeg")])
        self.assertIn("ไม่ใช่รูปภาพ", self.reply(r)["message"])
        self.assertEqual(self.server.sql("SELECT * FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID"), before)
        self.assertEqual(sorted(os.listdir(self.images_dir("promotions"))), files_before)

    def test_promotion_update_guard_method_and_origin(self):
        pid, _ = self.save_promotion("กันไว้", [("PN_IMAGES", "guard.jpg", self.phone, "image/jpeg")])
        fields = [("PN_ID", str(pid)), ("PN_NAME", "ถูกแก้"), ("PN_DATE", "2025-02-01"), ("PN_STATUSCLOSE", "O")]
        r = self.update(fields, cookie="")
        self.assertEqual(r.status, 303)
        self.assertEqual(r.header("Location"), "/backend_setting/index.html")
        r = self.update(fields, headers={"Origin": "https://evil.example"})
        self.assertEqual(r.status, 403)
        r = self.server.get("/api/promotion/update", cookie=self.cookie)
        self.assertEqual(r.status, 405)
        r = self.server.request("POST", "/api/promotion/update", body="x", cookie=self.cookie,
                                headers={"Content-Type": "multipart/form-data; boundary=zz"})
        self.assertEqual(r.status, 500)
        self.assertEqual(self.server.sql("SELECT PN_NAME FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?",
                                         (pid,))[0][0], "กันไว้")

    def test_a_news_edit_sets_the_start_and_end(self):
        nid = self.add_row("ข่าวกำหนดวัน", "PN", today().isoformat())
        self.assertEqual(self.server.get(f"/news-items/{nid}").status, 200)
        later = (today() + datetime.timedelta(days=5)).isoformat()
        fields = [("PN_ID", str(nid)), ("PN_NAME", "ข่าวกำหนดวัน"), ("PN_STATUS", "PN")]
        r = self.server.post_multipart("/api/news/update", cookie=self.cookie,
                                       fields=fields + [("PN_DATE", later), ("PN_DATE_END", today().isoformat())])
        self.assertIn("ไม่ก่อน", self.reply(r)["message"])
        r = self.server.post_multipart("/api/news/update", cookie=self.cookie,
                                       fields=fields + [("PN_DATE", later), ("PN_DATE_END", "")])
        self.assertTrue(self.reply(r)["success"], r.body)
        self.assertEqual(self.server.sql("SELECT PN_DATE, PN_DATE_END FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?",
                                         (nid,))[0], (later, None))
        self.assertEqual(self.server.get(f"/news-items/{nid}").status, 404)
        # An edit without dates leaves them as they are.
        r = self.server.post_multipart("/api/news/update", cookie=self.cookie, fields=fields)
        self.assertTrue(self.reply(r)["success"])
        self.assertEqual(self.server.sql("SELECT PN_DATE FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?",
                                         (nid,))[0][0], later)

    # ---- 4. start and end; 5. preview ----------------------------------------
    def test_scheduled_and_ended_items_are_hidden_from_visitors_and_previewed_by_staff(self):
        day = datetime.timedelta(days=1)
        t = today()
        rows = {
            "live": self.add_row("โปรวันนี้ถึงพรุ่งนี้", "P", t.isoformat(), (t + day).isoformat()),
            "last_day": self.add_row("โปรวันสุดท้าย", "P", (t - 9 * day).isoformat(), t.isoformat()),
            "future": self.add_row("โปรล่วงหน้า", "P", (t + day).isoformat()),
            "ended": self.add_row("โปรสงกรานต์ที่จบแล้ว", "P", "2025-04-10", "2025-04-16"),
            "closed": self.add_row("โปรปิดอยู่", "P", t.isoformat(), None, "C"),
            "news_future": self.add_row("ข่าวล่วงหน้า", "PN", (t + 3 * day).isoformat()),
            "news_ended": self.add_row("ข่าวที่จบแล้ว", "PN", "2025-01-01", (t - day).isoformat()),
            "news_live": self.add_row("ข่าววันนี้", "PN", t.isoformat()),
        }
        shown = {"live", "last_day", "news_live"}
        pages = {p: self.server.get(p).text for p in ("/", "/promotions/", "/news.html")}
        sitemap = self.server.get("/sitemap.xml").text
        for key, pid in rows.items():
            with self.subTest(item=key):
                path = ("/news-items/" if key.startswith("news") else "/promotions/") + str(pid)
                name = self.server.sql("SELECT PN_NAME FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?", (pid,))[0][0]
                listed = any(name in text for text in pages.values())
                self.assertEqual(listed, key in shown)
                self.assertEqual(f"{path}</loc>" in sitemap, key in shown)
                visitor = self.server.get(path)
                self.assertEqual(visitor.status, 200 if key in shown else 404)
                staff = self.server.get(path, cookie=self.cookie)
                self.assertEqual(staff.status, 200)
                self.assertIn(name, staff.text)
                if key in shown:
                    self.assertNotIn("data-preview-banner", staff.text)
                else:
                    self.assertIn("ยังไม่เผยแพร่", staff.text)
                    self.assertIn('<meta name="robots" content="noindex, nofollow">', staff.text)
                    self.assertEqual(staff.header("X-Robots-Tag"), "noindex")
                    self.assertIn("no-store", staff.header("Cache-Control"))
                    self.assertNotIn(name, visitor.text)
                if key in ("live", "last_day"):
                    # Search engines are told the days the offer holds.
                    blocks = re.findall(r'<script type="application/ld\+json">(.*?)</script>', visitor.text, re.S)
                    offers = [n for b in blocks for n in json.loads(b).get("@graph", [json.loads(b)])
                              if n.get("@type") == "Offer"]
                    start, end = (t, t + day) if key == "live" else (t - 9 * day, t)
                    self.assertEqual([(o.get("validFrom"), o.get("validThrough")) for o in offers],
                                     [(start.isoformat(), end.isoformat())])
        # The back office lists every promotion with its state.
        admin = self.server.get("/backend_setting/main_promotion.html", cookie=self.cookie).text
        for key, state in (("live", "เผยแพร่อยู่"), ("future", "รอเผยแพร่"), ("ended", "สิ้นสุดแล้ว"),
                           ("closed", "ปิดแสดงผล")):
            row = re.search(r'<tr data-promo-id="%d".*?</tr>' % rows[key], admin, re.S)
            self.assertIsNotNone(row, key)
            self.assertIn(state, row.group(0), key)
        news_admin = self.server.get("/backend_setting/main_news.html", cookie=self.cookie).text
        for key in ("news_future", "news_ended"):
            self.assertIn(f'data-news-id="{rows[key]}"', news_admin)


class StripLocationCommandTest(unittest.TestCase):
    def test_strips_pictures_stored_before_and_says_what_it_changed(self):
        with Server(demo=False) as server:
            photos = tempfile.mkdtemp(prefix="zarvo-strip-")
            try:
                folder = os.path.join(server.site, "images", "promotions")
                os.makedirs(folder, exist_ok=True)
                phone = make_photo(photos, "a.jpg", 1600, 1200, tags=GPS_TAGS, orientation=6)
                clean = make_photo(photos, "b.jpg", 800, 600)
                names = {"1700000000000000000_0_old.jpg": phone, "1700000000000000001_0_clean.jpg": clean}
                for name, data in names.items():
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(data)
                env = dict(os.environ, ZARVO_DB_CONNECTION=server.connection_string(), ZARVO_SITE_DIR=server.site,
                           ASAN_OPTIONS="detect_leaks=0")
                env.pop("ZARVO_SESSION_KEY", None)
                out = subprocess.run([os.environ.get("ZARVO_BIN", "build/dev/zarvo-web"), "images", "--strip-location"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("removed location from images/promotions/1700000000000000000_0_old.jpg", out.stdout)
                self.assertNotIn("clean.jpg", out.stdout)
                self.assertIn("2 pictures checked, location removed from 1", out.stdout)
                old = os.path.join(folder, "1700000000000000000_0_old.jpg")
                self.assertEqual(gps_tags(old), [])
                self.assertEqual(metadata(old).get("EXIF:Orientation"), 6)
                self.assertEqual(os.path.getsize(old), len(phone))
                with open(os.path.join(folder, "1700000000000000001_0_clean.jpg"), "rb") as f:
                    self.assertEqual(f.read(), clean)
                self.assertEqual([n for n in os.listdir(folder) if n.startswith(".")], [])
                # Run again: nothing left to change.
                again = subprocess.run([os.environ.get("ZARVO_BIN", "build/dev/zarvo-web"), "images",
                                        "--strip-location"], env=env, stdout=subprocess.PIPE, text=True, timeout=120)
                self.assertIn("2 pictures checked, location removed from 0", again.stdout)
            finally:
                shutil.rmtree(photos, ignore_errors=True)


class WithdrawnFolderSettingTest(unittest.TestCase):
    def test_a_withdrawn_folder_inside_the_site_stops_the_start(self):
        for inside in ("{site}", "{site}/", "{site}/images/old", "{site}/./assets/../withdrawn"):
            with self.subTest(inside=inside):
                server = Server(demo=False)
                try:
                    server.prepare()
                    server.extra_env = {"ZARVO_WITHDRAWN_DIR": inside.format(site=server.site)}
                    server.start(wait=False)
                    self.assertEqual(server.wait_exit(), 1)
                    self.assertIn("ZARVO_WITHDRAWN_DIR", server.log)
                    self.assertIn("lies inside the site folder", server.log)
                finally:
                    server.cleanup()


def drop_date_end(con):
    add_staff(con)
    con.execute("ALTER TABLE CONFIG.NEWQZT_PROMOTION_NEWS DROP COLUMN PN_DATE_END")
    con.execute("DROP TABLE CONFIG.REVOKED_SESSION")
    con.execute("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS, PN_STATUSCLOSE, PN_DATE)"
                " VALUES ('โปรตารางเก่า', 'P', 'O', '2025-01-01')")


class OlderContentTableTest(unittest.TestCase):
    """A content table made before PN_DATE_END: the embedded backend brings it up to date;
    on SQL Server the server says so once and shows every item without an end."""

    def test_start_on_a_table_without_the_end_date(self):
        with Server(demo=False, setup_db=drop_date_end) as server:
            log = server.log
            cookie = server.login(STAFF_USER, STAFF_PASSWORD)
            home = server.get("/")
            self.assertEqual(home.status, 200)
            self.assertIn("โปรตารางเก่า", home.text)
            pid = server.sql("SELECT PN_ID FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0]
            self.assertEqual(server.get(f"/promotions/{pid}").status, 200)
            self.assertIn("/promotions/%d</loc>" % pid, server.get("/sitemap.xml").text)
            admin = server.get("/backend_setting/main_promotion.html", cookie=cookie)
            self.assertIn("เผยแพร่อยู่", admin.text)
            columns = [c[1] for c in server.sql("PRAGMA CONFIG.table_info(NEWQZT_PROMOTION_NEWS)")]
            if BACKEND == "tds":
                self.assertEqual(log.count("has no column PN_DATE_END"), 1, log)
                self.assertNotIn("PN_DATE_END", columns)
                r = server.post_multipart(
                    "/api/promotion/update", cookie=cookie,
                    fields=[("PN_ID", str(pid)), ("PN_NAME", "แก้"), ("PN_DATE", "2025-01-01"),
                            ("PN_DATE_END", "2025-12-31"), ("PN_STATUSCLOSE", "O")])
                self.assertIn("วันที่สิ้นสุด", json.loads(r.body)["message"])
                r = server.post_multipart(
                    "/api/promotion/update", cookie=cookie,
                    fields=[("PN_ID", str(pid)), ("PN_NAME", "แก้แล้ว"), ("PN_DATE", "2025-01-01"),
                            ("PN_STATUSCLOSE", "O")])
                self.assertTrue(json.loads(r.body)["success"], r.body)
            else:
                lines = [l for l in log.splitlines() if "up to the current schema" in l]
                self.assertEqual(len(lines), 1, log)
                self.assertIn("column NEWQZT_PROMOTION_NEWS.PN_DATE_END and table REVOKED_SESSION", lines[0])
                self.assertIn("PN_DATE_END", columns)
                self.assertNotIn("has no column PN_DATE_END", log)
                # Logout can end sessions again.
                self.assertEqual(server.get("/logout", cookie=cookie).status, 303)
                self.assertEqual(server.get("/backend_setting/main.html", cookie=cookie).status, 303)


if __name__ == "__main__":
    unittest.main()
