"""Sized copies of stored pictures, and the pictures the content endpoints refuse.

Photos are made in the test with the vips command-line tool and tagged with exiftool:
4000x3000 pixels with a red top-left quarter, noise like a camera's, an EXIF orientation
flag (turn right) and GPS tags, as a phone writes them. Copies are read back with the
same tools: their size, a pixel of the red quarter, and every metadata tag."""
import concurrent.futures
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from urllib.parse import quote

from harness import Server, staff_member, wait_for_file

STAFF_USER = "images_it"
STAFF_PASSWORD = "pw-รูปภาพ"
LIMIT = 6 << 20

add_staff = staff_member("E9101", STAFF_USER, STAFF_PASSWORD, "รูปภาพ", nick="ภา")


def run(*args, cwd=None):
    subprocess.run(args, check=True, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def make_photo(directory, name, width, height, orientation=None, gps=True, quality=88):
    """A noisy photo with a red top-left quarter (as stored, before any turning)."""
    path = os.path.join(directory, name)
    work = tempfile.mkdtemp(dir=directory)
    try:
        run("vips", "black", "base.v", str(width), str(height), "--bands", "3", cwd=work)
        run("vips", "linear", "base.v", "col.v", "1 1 1", "40 70 160", "--uchar", cwd=work)
        run("vips", "draw_rect", "col.v", "220 30 30", "0", "0", str(width // 2), str(height // 2), "--fill", cwd=work)
        run("vips", "gaussnoise", "n.v", str(width), str(height), "--sigma", "12", "--mean", "0", cwd=work)
        run("vips", "add", "col.v", "n.v", "sum.v", cwd=work)
        run("vips", "cast", "sum.v", "out.v", "uchar", cwd=work)
        if name.endswith(".png"):
            run("vips", "pngsave", "out.v", path, cwd=work)
        else:
            run("vips", "jpegsave", "out.v", path, "--Q", str(quality), cwd=work)
    finally:
        shutil.rmtree(work)
    tags = []
    if orientation:
        tags.append(f"-Orientation#={orientation}")
    if gps:
        tags += ["-GPSLatitude=13.7563", "-GPSLatitudeRef=N", "-GPSLongitude=100.5018", "-GPSLongitudeRef=E",
                 "-Make=PhoneMaker", "-Model=Phone X", "-DateTimeOriginal=2025:04:13 09:30:00"]
    if tags:
        run("exiftool", "-q", "-overwrite_original", *tags, path)
    return path


def metadata(path):
    """Every tag exiftool finds, by group:name."""
    out = subprocess.run(["exiftool", "-j", "-G", "-a", "-n", path], check=True, stdout=subprocess.PIPE).stdout
    return json.loads(out)[0]


def size_of(path):
    out = subprocess.run(["vipsheader", "-f", "width", path], check=True, stdout=subprocess.PIPE).stdout
    width = int(out)
    out = subprocess.run(["vipsheader", "-f", "height", path], check=True, stdout=subprocess.PIPE).stdout
    return width, int(out)


def pixel(path, x, y):
    out = subprocess.run(["vips", "getpoint", path, str(x), str(y)], check=True, stdout=subprocess.PIPE).stdout
    return [float(v) for v in out.split()]


def reddish(rgb):
    return rgb[0] > 150 and rgb[2] < 100


class ImagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(demo=False, setup_db=add_staff, env={"ZARVO_MAX_IMAGE_BYTES": str(LIMIT)})
        cls.server.start()
        cls.cookie = cls.server.login(STAFF_USER, STAFF_PASSWORD)
        cls.photos = tempfile.mkdtemp(prefix="zarvo-photos-")
        # 4000x3000 as stored, turned right by its orientation flag: 3000x4000 upright.
        cls.photo = make_photo(cls.photos, "IMG_2041.jpg", 4000, 3000, orientation=6)
        with open(cls.photo, "rb") as f:
            cls.photo_bytes = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.photos, ignore_errors=True)

    # ---- helpers ----------------------------------------------------------
    def folder(self, name):
        return os.path.join(self.server.site, "images", name)

    def files(self, name):
        """Every file below images/NAME, copies included."""
        out = []
        for root, _, names in os.walk(self.folder(name)):
            out += [os.path.relpath(os.path.join(root, n), self.folder(name)) for n in names]
        return sorted(out)

    def row_count(self):
        return self.server.sql("SELECT COUNT(*) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0]

    def wait_for(self, path, timeout=120):
        wait_for_file(self.server, path, timeout)

    def save_promotion(self, files):
        return self.server.post_multipart(
            "/api/promotion/save",
            fields=[("PN_NAME", "โปรรูปภาพ"), ("PN_DATE", "2025-04-13"), ("PN_TIME", "09:30"), ("PN_STATUS", "P"),
                    ("PN_STATUSCLOSE", "O")],
            files=files, cookie=self.cookie)

    def assert_copies(self, folder, stored, upright, widths):
        sized = os.path.join(self.folder(folder), "sized")
        info = os.path.join(sized, stored + ".info")
        self.wait_for(info)
        with open(info) as f:
            self.assertEqual(f.read(), "size %d %d\nwidths %s\n" % (upright[0], upright[1], " ".join(map(str, widths))))
        for w in widths:
            for fmt in ("webp", "jpg"):
                path = os.path.join(sized, f"{stored}.{w}.{fmt}")
                got = size_of(path)
                self.assertEqual(got[0], w, path)
                self.assertAlmostEqual(got[1], round(w * upright[1] / upright[0]), delta=1, msg=path)
                tags = metadata(path)
                left = [k for k in tags if "GPS" in k or k.endswith(":Orientation") or k.endswith(":Make")
                        or k.endswith(":Model") or k.startswith("EXIF:")]
                self.assertEqual(left, [], path)
                r = self.server.get(f"/images/{folder}/sized/{quote(stored)}.{w}.{fmt}")
                self.assertEqual(r.status, 200, path)
                self.assertEqual(r.header("Content-Type"), "image/webp" if fmt == "webp" else "image/jpeg")
                with open(path, "rb") as f:
                    self.assertEqual(r.body, f.read())

    # ---- copies made when a picture is stored ------------------------------
    def test_a_stored_phone_photo_gets_upright_copies_without_metadata(self):
        self.assertIn("EXIF:GPSLatitude", metadata(self.photo))
        r = self.save_promotion([("PN_IMAGES", "IMG_2041.jpg", self.photo_bytes, "image/jpeg")])
        self.assertEqual(json.loads(r.body), {"message": "บันทึกข้อมูลเสร็จแล้ว 1 รายการ", "success": True})
        stored = self.server.sql("SELECT PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID DESC")[0][0]
        # The original is stored without its location, and otherwise as it was sent: the
        # same length, its orientation and camera tags kept.
        original = os.path.join(self.folder("promotions"), stored)
        self.assertEqual(os.path.getsize(original), len(self.photo_bytes))
        tags = metadata(original)
        self.assertEqual([k for k in tags if "GPS" in k], [])
        self.assertEqual(tags.get("EXIF:Orientation"), 6)
        self.assertEqual(tags.get("EXIF:Make"), "PhoneMaker")
        self.assert_copies("promotions", stored, (3000, 4000), [320, 640, 1200, 2400])
        # Turned right: the red quarter, top-left as stored, is now top-right.
        for fmt in ("webp", "jpg"):
            path = os.path.join(self.folder("promotions"), "sized", f"{stored}.1200.{fmt}")
            self.assertTrue(reddish(pixel(path, 1000, 150)), (fmt, pixel(path, 1000, 150)))
            self.assertFalse(reddish(pixel(path, 200, 150)), (fmt, pixel(path, 200, 150)))
            self.assertFalse(reddish(pixel(path, 1000, 1450)), (fmt, pixel(path, 1000, 1450)))
        # Nothing but the copies, their info and the original: no temporary file stays.
        self.assertEqual([f for f in self.files("promotions") if stored in f and "/." in f], [])

    def test_news_pictures_get_copies_on_save_and_on_update(self):
        small = make_photo(self.photos, "small.png", 800, 500, gps=False)
        with open(small, "rb") as f:
            small_bytes = f.read()
        r = self.server.post_multipart(
            "/api/news/save", fields=[("PN_NAME", "ข่าวรูปภาพ"), ("PN_STATUS", "N"), ("PN_STATUSCLOSE", "O")],
            files=[("PN_IMAGES", "small.png", small_bytes, "image/png")], cookie=self.cookie)
        self.assertEqual(json.loads(r.body)["success"], True, r)
        row = self.server.sql("SELECT PN_ID, PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID DESC")[0]
        # Narrower than the widest copy: a copy at its own width, none wider.
        self.assert_copies("news", row[1], (800, 500), [320, 640, 800])
        self.assertFalse(os.path.exists(os.path.join(self.folder("news"), "sized", row[1] + ".1200.webp")))

        r = self.server.post_multipart(
            "/api/news/update", fields=[("PN_ID", str(row[0])), ("PN_NAME", "ข่าวรูปภาพ"), ("PN_STATUS", "N")],
            files=[("PN_IMG_2", "IMG_2041.jpg", self.photo_bytes, "image/jpeg")], cookie=self.cookie)
        self.assertEqual(json.loads(r.body)["success"], True, r)
        second = self.server.sql("SELECT PN_IMG_2 FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_ID = ?", (row[0],))[0][0]
        self.assert_copies("news", second, (3000, 4000), [320, 640, 1200, 2400])

    # ---- copies made when first asked for -------------------------------------
    def test_a_picture_put_in_place_by_hand_gets_its_copies_when_asked(self):
        name = "hand_placed_ภาพ.jpg"
        shutil.copy(make_photo(self.photos, "hand.jpg", 1000, 750, orientation=8), os.path.join(self.folder_made("promotions"), name))
        sized = os.path.join(self.folder("promotions"), "sized")
        self.assertFalse(os.path.exists(os.path.join(sized, name + ".info")))
        from urllib.parse import quote
        url = f"/images/promotions/sized/{quote(name)}.640.webp"
        # Many visitors at once ask for it: each gets the same complete copy.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            replies = list(pool.map(lambda _: self.server.get(url), range(8)))
        for r in replies:
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.header("Content-Type"), "image/webp")
            self.assertEqual(r.body, replies[0].body)
        # Turned left (orientation 8): 750x1000 upright, copies up to its width.
        self.assert_copies("promotions", name, (750, 1000), [320, 640, 750])
        # Turned left: the red quarter, top-left as stored, is now bottom-left.
        path = os.path.join(sized, name + ".750.jpg")
        self.assertTrue(reddish(pixel(path, 100, 900)), pixel(path, 100, 900))
        self.assertFalse(reddish(pixel(path, 100, 100)), pixel(path, 100, 100))
        # A width above the picture's own leads to the copy at its own width; other widths
        # it has no copy of stay 404.
        r = self.server.get(f"/images/promotions/sized/{quote(name)}.1200.webp")
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), f"/images/promotions/sized/{quote(name)}.750.webp")
        self.assertEqual(self.server.get(f"/images/promotions/sized/{quote(name)}.500.webp").status, 404)

    def folder_made(self, name):
        os.makedirs(self.folder(name), exist_ok=True)
        return self.folder(name)

    def test_copies_of_what_is_no_stored_picture_stay_404(self):
        promotions = self.folder_made("promotions")
        with open(os.path.join(promotions, "notes.txt"), "w") as f:
            f.write("not a picture")
        outside = make_photo(self.photos, "outside.jpg", 400, 300, gps=False)
        os.symlink(outside, os.path.join(promotions, "linked.jpg"))
        before = self.files("promotions")
        for path in ["/images/promotions/sized/missing.jpg.320.webp",
                     "/images/promotions/sized/notes.txt.320.webp",
                     "/images/promotions/sized/linked.jpg.320.webp",
                     "/images/promotions/sized/..%2F..%2F..%2Foutside.jpg.320.webp",
                     "/images/promotions/sized/%2E%2E.320.webp",
                     "/images/nofolder/sized/x.jpg.320.webp",
                     "/images/promotions/sized/sized.320.jpg"]:
            r = self.server.get(path)
            if r.status == 301:  # a path with ".." elements is cleaned first
                r = self.server.get(r.header("Location"))
            self.assertIn(r.status, (400, 404), path)
        self.assertEqual(self.files("promotions"), before)
        self.assertFalse(os.path.exists(os.path.join(self.server.site, "images", "nofolder")))

    # ---- what the endpoints refuse --------------------------------------------
    def refused(self, path, fields, files, message_part):
        rows = self.row_count()
        before = {f: self.files(f) for f in ("promotions", "news")}
        r = self.server.post_multipart(path, fields=fields, files=files, cookie=self.cookie)
        self.assertEqual(r.status, 200, r)
        reply = json.loads(r.body)
        self.assertEqual(reply["success"], False, reply)
        self.assertIn(message_part, reply["message"])
        self.assertEqual(self.row_count(), rows)
        self.assertEqual({f: self.files(f) for f in ("promotions", "news")}, before)
        return reply["message"]

    def test_oversized_or_non_picture_uploads_are_refused_with_nothing_stored(self):
        big = b"\xff\xd8\xff\xe0" + os.urandom(LIMIT - 3)  # a byte above the limit
        at_limit = b"\xff\xd8\xff\xe0" + os.urandom(LIMIT - 4)
        pdf = b"%PDF-1.7\n" + os.urandom(2000)
        cases = [
            ("/api/promotion/save", "PN_IMAGES", [("ok.jpg", self.photo_bytes), ("huge.jpg", big)], "huge.jpg"),
            ("/api/promotion/save", "PN_IMAGES[]", [("menu.pdf", pdf)], "menu.pdf"),
            ("/api/promotion/save", "PN_IMAGES", [("renamed.jpg", b"<html>hello</html>")], "ไม่ใช่รูปภาพ"),
            ("/api/news/save", "PN_IMAGES", [("ok.jpg", self.photo_bytes), ("huge.jpg", big)], "6 MB"),
            ("/api/news/save", "PN_IMAGES", [("doc.jpg", pdf)], "doc.jpg"),
        ]
        news_id = self.server.sql("SELECT MAX(PN_ID) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0] or 0
        for path, field, files, part in cases:
            with self.subTest(path=path, files=[f[0] for f in files]):
                self.refused(path, [("PN_NAME", "ถูกปฏิเสธ"), ("PN_STATUS", "N")],
                             [(field, n, data, "image/jpeg") for n, data in files], part)
        # An update refused keeps the row as it was.
        before = self.server.sql("SELECT * FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID")
        message = self.refused("/api/news/update", [("PN_ID", str(news_id)), ("PN_NAME", "แก้แล้ว")],
                               [("PN_IMG_1", "ok.jpg", self.photo_bytes, "image/jpeg"),
                                ("PN_IMG_3", "huge.jpg", big, "image/jpeg")], "huge.jpg")
        self.assertNotIn("ok.jpg", message)
        self.assertEqual(self.server.sql("SELECT * FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID"), before)
        # A picture of exactly the limit is stored.
        r = self.save_promotion([("PN_IMAGES", "at_limit.jpg", at_limit, "image/jpeg")])
        self.assertEqual(json.loads(r.body), {"message": "บันทึกข้อมูลเสร็จแล้ว 1 รายการ", "success": True})


if __name__ == "__main__":
    unittest.main()
