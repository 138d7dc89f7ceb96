"""A page of its own for every open promotion and news item, the list of all promotions,
the paged news page, share tags with absolute URLs, robots.txt and the site map, the Thai
"not found" page, the outage notice of the public pages and versioned asset URLs."""
import json
import os
import re
import unittest
import xml.etree.ElementTree as ET
from html.parser import HTMLParser

from harness import Server

# PN_ID, PN_NAME, PN_IMG_1, PN_DATE, PN_STATUS, PN_STATUSCLOSE: 14 open promotions
# (ids 101-114), one closed, one without an open/closed code, and news rows.
OPEN_PROMOTIONS = [(100 + i, f"โปรที่ {i}", f"p{100 + i}.svg", f"2025-03-{i:02d}", "P", "O") for i in range(1, 15)]
OTHER_ROWS = [
    (120, "โปรปิดแล้ว", "p120.svg", "2025-02-01", "P", "C"),
    (121, "โปรไม่มีรหัสเปิดปิด", "p121.svg", "2025-02-02", "P", None),
]
# PN_ID, PN_NAME, PN_DETAIL, PN_DATE, PN_STATUS, PN_STATUSCLOSE, PN_IMG_1, PN_ALLDETAIL_1
OPEN_NEWS = [(200 + i, f"ข่าวที่ {i}", f"สรุปข่าว {i}", f"2025-01-{i:02d}", ("PN", "S", "ON")[i % 3], "O",
              "n201.svg" if i == 1 else "", f"ย่อหน้าของข่าว {i}") for i in range(1, 8)]
CLOSED_NEWS = [(220, "ข่าวปิดแล้ว", "ปิด", "2025-01-20", "S", "C", "", ""),
               (221, "รหัสสถานะอื่น", "", "2025-01-21", "XX", "O", "", "")]
ORIGIN = "https://www.zarvo.example"


def fill(con):
    con.execute("DELETE FROM CONFIG.NEWQZT_PROMOTION_NEWS")
    con.executemany("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_ID, PN_NAME, PN_IMG_1, PN_DATE, PN_TIME, "
                    "PN_STATUS, PN_STATUSCLOSE, US_NAME) VALUES (?, ?, ?, ?, '10:00:00', ?, ?, 'demo')",
                    OPEN_PROMOTIONS + OTHER_ROWS)
    con.executemany("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_ID, PN_NAME, PN_DETAIL, PN_DATE, PN_TIME, "
                    "PN_STATUS, PN_STATUSCLOSE, PN_IMG_1, PN_ALLDETAIL_1, PN_TYPE, US_NAME) "
                    "VALUES (?, ?, ?, ?, '09:00:00', ?, ?, ?, ?, 'N', 'demo')", OPEN_NEWS + CLOSED_NEWS)


def put_pictures(server):
    for folder, names in (("promotions", [f"p{pid}.svg" for pid in range(101, 122)]), ("news", ["n201.svg"])):
        directory = os.path.join(server.site, "images", folder)
        os.makedirs(directory, exist_ok=True)
        for name in names:
            with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
                f.write('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="5"/>')


class Doc(HTMLParser):
    """Start tags with their attributes, the ids in order, and the whole text."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.text = [], ""
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text += data

    def ids(self, prefix):
        out = []
        for _, a in self.tags:
            m = re.fullmatch(re.escape(prefix) + r"(\d+)", a.get("id") or "")
            if m:
                out.append(int(m.group(1)))
        return out

    def meta(self, key):
        """Values of <meta property=key> or <meta name=key>."""
        return [a.get("content") for t, a in self.tags if t == "meta" and key in (a.get("property"), a.get("name"))]

    def links(self, rel):
        return [a.get("href") for t, a in self.tags if t == "link" and a.get("rel") == rel]

    def hrefs(self):
        return [a.get("href") for t, a in self.tags if t == "a"]

    def html_lang(self):
        return next(a.get("lang") for t, a in self.tags if t == "html")


def sitemap_locs(text):
    root = ET.fromstring(text)
    ns = {"s": "http://www.sitemaps.org/schemas/sitemap/0.9"}
    return [u.find("s:loc", ns).text for u in root.findall("s:url", ns)]


class ItemPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(setup_db=fill, env={"ZARVO_PUBLIC_ORIGIN": ORIGIN})
        cls.server.prepare()
        put_pictures(cls.server)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def assert_not_found_page(self, r, path):
        self.assertEqual(r.status, 404, path)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8", path)
        doc = Doc(r.text)
        self.assertEqual(doc.html_lang(), "th")
        self.assertIn("ไม่พบหน้าที่คุณต้องการ", doc.text, path)
        self.assertIn("/", doc.hrefs())  # a way back
        self.assertTrue(r.text.rstrip().endswith("</html>"), path)

    def test_each_item_answers_only_while_open(self):
        cases = [
            ("/promotions/101", 200, "โปรที่ 1"),
            ("/promotions/114", 200, "โปรที่ 14"),
            ("/news-items/201", 200, "ข่าวที่ 1"),
            ("/news-items/207", 200, "ข่าวที่ 7"),
            ("/promotions/120", 404, None),   # closed
            ("/promotions/121", 404, None),   # no open code
            ("/promotions/201", 404, None),   # a news item is not a promotion
            ("/news-items/101", 404, None),   # nor a promotion a news item
            ("/news-items/220", 404, None),   # closed news
            ("/news-items/221", 404, None),   # not a news status
            ("/promotions/999", 404, None),   # no such row
            ("/promotions/abc", 404, None),
            ("/promotions/0101", 404, None),
            ("/promotions/99999999999", 404, None),
            ("/promotions/101/", 404, None),
            ("/promotions/101/x", 404, None),
            ("/news-items/", 404, None),
        ]
        for path, status, title in cases:
            with self.subTest(path=path):
                r = self.server.get(path)
                if status == 200:
                    self.assertEqual(r.status, 200)
                    doc = Doc(r.text)
                    self.assertEqual(doc.html_lang(), "th")
                    self.assertIn(title, doc.text)
                    self.assertIn("<h1", r.text)
                else:
                    self.assert_not_found_page(r, path)

    def test_item_page_shows_the_whole_item(self):
        doc = Doc(self.server.get("/news-items/201").text)
        for part in ("ข่าวที่ 1", "สรุปข่าว 1", "ย่อหน้าของข่าว 1", "1 มกราคม 2568"):
            self.assertIn(part, doc.text)
        images = [a for t, a in doc.tags if t == "img" and (a.get("src") or "").startswith("/images/")]
        self.assertEqual([a["src"] for a in images], ["/images/news/n201.svg"])
        self.assertEqual(images[0].get("alt"), "รูปที่ 1 ของข่าว ข่าวที่ 1")
        # The picture at the top of the page is fetched at once.
        self.assertEqual(images[0].get("fetchpriority"), "high")
        self.assertNotIn("loading", images[0])
        self.assertEqual(images[0].get("decoding"), "async")
        promo = Doc(self.server.get("/promotions/105").text)
        self.assertIn("5 มีนาคม 2568", promo.text)
        self.assertIn("/images/promotions/p105.svg", [a.get("src") for t, a in promo.tags if t == "img"])

    def test_share_tags_carry_absolute_urls(self):
        for path, title in (("/promotions/103", "โปรที่ 3"), ("/news-items/201", "ข่าวที่ 1")):
            with self.subTest(path=path):
                doc = Doc(self.server.get(path).text)
                self.assertEqual(doc.links("canonical"), [ORIGIN + path])
                self.assertEqual(doc.meta("og:url"), [ORIGIN + path])
                self.assertEqual(doc.meta("og:title"), [title])
                [description] = doc.meta("og:description")
                self.assertTrue(description)
                [image] = doc.meta("og:image")
                self.assertTrue(image.startswith(ORIGIN + "/"), image)
                self.assertEqual(len(doc.meta("twitter:card")), 1)
                # The image the tag names is served.
                self.assertEqual(self.server.get(image[len(ORIGIN):]).status, 200)
        # A news item without a picture still has an absolute share image: the site's icon.
        doc = Doc(self.server.get("/news-items/202").text)
        self.assertEqual(doc.meta("og:image"), [ORIGIN + "/apple-touch-icon.png"])
        self.assertEqual(doc.meta("og:image:width"), ["180"])

    def test_cards_open_their_item_pages(self):
        home = Doc(self.server.get("/").text)
        self.assertEqual(home.ids("promotion-"), [114, 113, 112, 111, 110, 109])
        for pid in home.ids("promotion-"):
            self.assertIn(f"/promotions/{pid}", home.hrefs())
        self.assertIn("/promotions/", home.hrefs())
        # The cards lie below the fold: their pictures load when scrolled near.
        cards = [a for t, a in home.tags if t == "img" and (a.get("src") or "").startswith("/images/promotions/")]
        self.assertEqual(len(cards), 6)
        for a in cards:
            self.assertEqual((a.get("loading"), a.get("decoding")), ("lazy", "async"))
        news = Doc(self.server.get("/news.html").text)
        for pid in news.ids("news-"):
            self.assertIn(f"/news-items/{pid}", news.hrefs())

    def test_lists_are_paged(self):
        cases = [
            ("/promotions/", "promotion-", list(range(114, 102, -1)), "/promotions/?page=2"),
            ("/promotions/?page=2", "promotion-", [102, 101], None),
            ("/promotions/?page=9", "promotion-", [102, 101], None),   # past the end: the last page
            ("/promotions/?page=x", "promotion-", list(range(114, 102, -1)), "/promotions/?page=2"),
            ("/news.html", "news-", [207, 206, 205, 204, 203], "/news.html?page=2"),
            ("/news.html?page=2", "news-", [202, 201], None),
            ("/news?page=2", "news-", [202, 201], None),
        ]
        for path, prefix, ids, next_url in cases:
            with self.subTest(path=path):
                r = self.server.get(path)
                self.assertEqual(r.status, 200)
                doc = Doc(r.text)
                self.assertEqual(doc.ids(prefix), ids)
                nexts = [a.get("href") for t, a in doc.tags if t == "a" and a.get("rel") == "next"]
                self.assertEqual(nexts, [next_url] if next_url else [])

    def test_sitemap_lists_exactly_the_open_items(self):
        r = self.server.get("/sitemap.xml")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.header("Content-Type").startswith("application/xml"))
        locs = sitemap_locs(r.text)
        items = sorted(loc for loc in locs if re.search(r"/(promotions|news-items)/\d+$", loc))
        expected = sorted([f"{ORIGIN}/promotions/{p[0]}" for p in OPEN_PROMOTIONS] +
                          [f"{ORIGIN}/news-items/{n[0]}" for n in OPEN_NEWS])
        self.assertEqual(items, expected)
        self.assertIn(ORIGIN + "/", locs)
        self.assertEqual(len(locs), len(set(locs)))
        for loc in locs:  # every listed page is there
            self.assertEqual(self.server.get(loc[len(ORIGIN):]).status, 200, loc)

    def test_robots(self):
        r = self.server.get("/robots.txt")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.header("Content-Type").startswith("text/plain"))
        lines = r.text.splitlines()
        self.assertIn("User-agent: *", lines)
        self.assertIn("Disallow: /backend_setting/", lines)
        self.assertIn(f"Sitemap: {ORIGIN}/sitemap.xml", lines)

    def test_icons(self):
        for path, ctype, magic in (("/favicon.ico", "image/vnd.microsoft.icon", b"\x00\x00\x01\x00"),
                                   ("/apple-touch-icon.png", "image/png", b"\x89PNG")):
            with self.subTest(path=path):
                r = self.server.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), ctype)
                self.assertTrue(r.body.startswith(magic))

    def test_other_missing_paths_keep_the_plain_reply(self):
        for path in ("/no-such-page", "/no-such-file.txt", "/assets/none.css", "/images/promotions/none.jpg"):
            with self.subTest(path=path):
                r = self.server.get(path)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.text, "404 page not found\n")
        self.assert_not_found_page(self.server.get("/404.html"), "/404.html")

    def test_asset_urls_are_versioned_and_immutable(self):
        doc = Doc(self.server.get("/").text)
        urls = [a.get("href") for t, a in doc.tags if t == "link" and a.get("rel") == "stylesheet"]
        urls += [a.get("src") for t, a in doc.tags if t == "script" and a.get("src")]
        self.assertTrue(urls)
        for url in urls:
            with self.subTest(url=url):
                self.assertRegex(url, r"^/assets/.+\?v=[0-9a-f]{16}$")
                r = self.server.get(url)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Cache-Control"), "max-age=31536000, immutable")
                plain = url.split("?")[0]
                self.assertEqual(self.server.get(plain).header("Cache-Control"), "no-cache")
                self.assertEqual(self.server.get(plain + "?v=0000000000000000").header("Cache-Control"), "no-cache")
        # The font files named by the font's style sheet carry their versions too.
        sheet = next(u for u in urls if "sarabun" in u)
        fonts = re.findall(r"url\(\./files/([^)]+)\)", self.server.get(sheet).text)
        self.assertTrue(fonts)
        r = self.server.get("/assets/vendor/sarabun/files/" + fonts[0])
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Cache-Control"), "max-age=31536000, immutable")


class Addresses(unittest.TestCase):
    """Without a configured public origin the links are built from the request's Host."""

    def test_host_of_the_request(self):
        with Server(setup_db=fill, env={"ZARVO_PUBLIC_ORIGIN": None}) as s:
            cases = [
                ("shop.example:8080", "http://shop.example:8080"),
                ("192.0.2.7", "http://192.0.2.7"),
                ('evil.example"><script>', "http://localhost"),
            ]
            for host, origin in cases:
                with self.subTest(host=host):
                    doc = Doc(s.get("/promotions/101", headers={"Host": host}).text)
                    self.assertEqual(doc.meta("og:url"), [origin + "/promotions/101"])
                    r = s.get("/robots.txt", headers={"Host": host})
                    self.assertIn(f"Sitemap: {origin}/sitemap.xml", r.text.splitlines())


class Lifecycle(unittest.TestCase):
    """Closing, reopening and deleting in the back office shows on the item's page at once."""

    def test_toggle_and_delete(self):
        with Server(setup_db=fill) as s:
            cookie = s.login()
            for path, pid in (("/promotions/101", 101), ("/news-items/203", 203)):
                with self.subTest(path=path):
                    self.assertEqual(s.get(path).status, 200)
                    r = s.post_json("/api/promotion/toggle-status", {"id": pid, "status": "C"}, cookie=cookie)
                    self.assertTrue(json.loads(r.text)["success"], r.text)
                    self.assertEqual(s.get(path).status, 404)
                    self.assertNotIn(path, s.get("/sitemap.xml").text)
                    s.post_json("/api/promotion/toggle-status", {"id": pid, "status": "O"}, cookie=cookie)
                    self.assertEqual(s.get(path).status, 200)
            r = s.post_json("/api/promotion/delete", {"id": 101}, cookie=cookie)
            self.assertTrue(json.loads(r.text)["success"], r.text)
            self.assertEqual(s.get("/promotions/101").status, 404)


class Outage(unittest.TestCase):
    """With the content table unreadable the public pages say so instead of looking empty."""

    def break_content(self, s):
        if s.backend == "tds":
            s.fail_statements("NEWQZT_PROMOTION_NEWS")
        else:
            con = s.db()
            con.execute("ALTER TABLE CONFIG.NEWQZT_PROMOTION_NEWS RENAME TO gone_content")
            con.commit()
            con.close()

    def test_notice_instead_of_an_empty_page(self):
        with Server(setup_db=fill) as s:
            self.assertEqual(s.get("/promotions/101").status, 200)
            self.break_content(s)
            notices = [
                ("/", "promotions-load-error", "ไม่สามารถโหลดรายการโปรโมชั่นได้ในขณะนี้ กรุณาลองใหม่อีกครั้ง"),
                ("/promotions/", "promotions-load-error", "ไม่สามารถโหลดรายการโปรโมชั่นได้ในขณะนี้ กรุณาลองใหม่อีกครั้ง"),
                ("/news.html", "news-load-error", "ไม่สามารถโหลดรายการข่าวได้ในขณะนี้ กรุณาลองใหม่อีกครั้ง"),
            ]
            for path, ident, text in notices:
                with self.subTest(path=path):
                    r = s.get(path)
                    self.assertEqual(r.status, 200)
                    self.assertIn(f'id="{ident}"', r.text)
                    self.assertIn(text, Doc(r.text).text)
                    self.assertNotIn("news-empty", r.text)
                    self.assertNotIn("promotions-empty", r.text)
                    self.assertTrue(r.text.rstrip().endswith("</html>"))
            for path in ("/promotions/101", "/news-items/201"):
                with self.subTest(path=path):
                    r = s.get(path)
                    self.assertEqual(r.status, 503)
                    self.assertIn("ไม่สามารถโหลดข้อมูลได้ในขณะนี้ กรุณาลองใหม่อีกครั้ง", Doc(r.text).text)
                    self.assertEqual(r.header("Cache-Control"), "no-store")
            self.assertEqual(s.get("/sitemap.xml").status, 503)


if __name__ == "__main__":
    unittest.main()
