"""What visitors see of the content staff publish: the open promotions on the home page
and the open news items on the news page, on the real site's pages."""
import json
import os
import re
import unittest
from html.parser import HTMLParser

from harness import BACKEND, Server

PLACEHOLDER = "/assets/img/no-picture.svg"
HOSTILE_TITLE = '<script>alert("t")</script><img src=x onerror=alert(1)> & "quotes"'
HOSTILE_TEXT = "</p><iframe src=javascript:alert(2)></iframe>\nบรรทัดสอง"

PROMOTIONS = [
    # PN_ID, PN_NAME, PN_IMG_1, PN_DATE, PN_STATUS, PN_STATUSCLOSE
    (301, "โปรเปิดเก่า", "p301.svg", "2025-01-05", "P", "O"),
    (302, "โปรปิดแล้ว", "p302.svg", "2025-02-01", "P", "C"),
    (303, HOSTILE_TITLE, "gone.jpg", None, "P", "O"),
    (304, "ข่าวปิดที่ไม่ใช่โปร", "p304.svg", "2025-02-02", "ON", "C"),
    (305, "โปรไม่มีสถานะเปิดปิด", "p305.svg", "2025-02-03", "P", None),
    (306, "โปรเปิดใหม่ #1 ?x", "p 306#?.svg", "2025-03-07", "P", "O"),
]

NEWS = [
    # PN_ID, PN_NAME, PN_DETAIL, PN_DATE, PN_STATUS, PN_STATUSCLOSE, images 1-4, paragraphs 1-4
    (401, "ข่าวเปิดสองรูป", "สรุปข่าวแรก", "2025-01-15", "PN", "O",
     ("n401a.svg", "", "n401-gone.svg", ""), ("ย่อหน้าหนึ่ง", "", "ย่อหน้าสาม", "")),
    (402, "ข่าวปิดแล้ว", "สรุปข่าวปิด", "2025-01-16", "S", "C", ("", "", "", ""), ("ปิด", "", "", "")),
    (403, HOSTILE_TITLE, HOSTILE_TEXT, "2025-02-01", "ON", "O", ("", "", "", ""), (HOSTILE_TEXT, "", "", "")),
    (404, "โปรปิดไม่ใช่ข่าว", "", "2025-02-02", "P", "C", ("", "", "", ""), ("", "", "", "")),
    (405, "รหัสสถานะอื่น", "", "2025-02-03", "XX", "O", ("", "", "", ""), ("", "", "", "")),
    (406, "ข่าวกิจกรรมไม่มีรูป", "สรุปกิจกรรม", "2025-03-07", "S", "O", ("", "", "", ""), ("", "", "", "ย่อหน้าสี่")),
]


def fill_content(con):
    con.execute("DELETE FROM CONFIG.NEWQZT_PROMOTION_NEWS")
    con.executemany("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_ID, PN_NAME, PN_IMG_1, PN_DATE, PN_TIME, "
                    "PN_STATUS, PN_STATUSCLOSE, US_NAME) VALUES (?, ?, ?, ?, '10:00:00', ?, ?, 'demo')",
                    PROMOTIONS)
    con.executemany("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_ID, PN_NAME, PN_DETAIL, PN_DATE, PN_TIME, "
                    "PN_STATUS, PN_STATUSCLOSE, PN_IMG_1, PN_IMG_2, PN_IMG_3, PN_IMG_4, PN_ALLDETAIL_1, "
                    "PN_ALLDETAIL_2, PN_ALLDETAIL_3, PN_ALLDETAIL_4, PN_TYPE, US_NAME) "
                    "VALUES (?, ?, ?, ?, '09:00:00', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'N', 'demo')",
                    [row[:6] + row[6] + row[7] for row in NEWS])


class Page(HTMLParser):
    """The elements of a page: start tags with their attributes, and the text inside the
    element of each id (the text of nested elements included)."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags = []       # (tag, {attr: value})
        self.text_of = {}    # id -> text
        self.images_of = {}  # id -> [<img> attributes]
        self._open = []      # [tag, id or None]
        self.feed(text)

    VOID = {"img", "meta", "link", "br", "input", "hr", "source"}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append((tag, a))
        if tag == "img":
            for _, ident in self._open:
                if ident:
                    self.images_of.setdefault(ident, []).append(a)
        if tag in self.VOID:
            return
        self._open.append((tag, a.get("id")))
        if a.get("id"):
            self.text_of[a["id"]] = ""

    def handle_endtag(self, tag):
        for i in range(len(self._open) - 1, -1, -1):
            if self._open[i][0] == tag:
                del self._open[i:]
                return

    def handle_data(self, data):
        for _, ident in self._open:
            if ident:
                self.text_of[ident] += data

    def ids(self, prefix):
        """The numbers of the ids `prefix` + digits, in page order."""
        out = []
        for _, a in self.tags:
            m = re.fullmatch(re.escape(prefix) + r"(\d+)", a.get("id") or "")
            if m:
                out.append(int(m.group(1)))
        return out

    def images_in(self, ident):
        """The <img> attributes inside the element of that id, in page order."""
        return self.images_of.get(ident, [])


def assert_no_injected_markup(test, page):
    for tag, attrs in page.tags:
        test.assertNotIn(tag, ("iframe",))
        test.assertFalse(any(name.startswith("on") for name in attrs), (tag, attrs))
        if tag == "script":
            # Only the site's own script files, and data for search engines, which never runs.
            test.assertTrue("src" in attrs or attrs == {"type": "application/ld+json"}, attrs)
        if tag == "img":
            test.assertNotEqual(attrs.get("src"), "x")


class PublicContent(unittest.TestCase):
    """One server on the real site with a content table of known open and closed rows."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(setup_db=fill_content)
        cls.server.prepare()
        for folder, names in (("promotions", ["p301.svg", "p302.svg", "p304.svg", "p305.svg", "p 306#?.svg"]),
                              ("news", ["n401a.svg"])):
            directory = os.path.join(cls.server.site, "images", folder)
            os.makedirs(directory, exist_ok=True)
            for name in names:
                with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
                    f.write('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="9"/>')
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def page(self, path, cookie=None):
        r = self.server.get(path, cookie=cookie)
        self.assertEqual(r.status, 200, path)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertTrue(r.text.rstrip().endswith("</html>"), "the page is whole")
        return Page(r.text)

    # ---- home page ----------------------------------------------------------
    def test_home_page_shows_the_open_promotions_newest_first(self):
        mark = self.server.log_mark()
        page = self.page("/")
        self.assertEqual(page.ids("promotion-"), [306, 303, 301])
        self.assertIn("Fetching open promotions for home page...", self.server.log_since(mark))
        self.assertIn("✅ Found 3 open promotions", self.server.log_since(mark))
        newest = page.text_of["promotion-306"]
        self.assertIn("โปรเปิดใหม่ #1 ?x", newest)
        self.assertIn("7 มีนาคม 2568", newest)
        self.assertIn("5 มกราคม 2568", page.text_of["promotion-301"])
        # The rest of the home page is still there.
        self.assertIn("hero-title", page.text_of)
        self.assertIn("brands", page.text_of)

    def test_promotion_pictures_and_the_placeholder(self):
        page = self.page("/")
        [newest] = page.images_in("promotion-306")
        self.assertEqual(newest["src"], "/images/promotions/p%20306%23%3F.svg")
        self.assertNotIn("data-missing", newest)
        r = self.server.get(newest["src"])
        self.assertEqual(r.status, 200)  # the encoded URL names the stored file
        [gone] = page.images_in("promotion-303")
        self.assertEqual(gone["src"], PLACEHOLDER)
        self.assertEqual(gone.get("data-missing"), "true")
        self.assertEqual(self.server.get(PLACEHOLDER).status, 200)
        [kept] = page.images_in("promotion-301")
        self.assertEqual(kept["src"], "/images/promotions/p301.svg")

    def test_hostile_promotion_title_is_text(self):
        r = self.server.get("/")
        page = Page(r.text)
        self.assertIn(HOSTILE_TITLE, page.text_of["promotion-303"])
        assert_no_injected_markup(self, page)
        self.assertNotIn("<script>alert", r.text)

    # ---- news page ----------------------------------------------------------
    def test_news_page_shows_the_open_news_newest_first(self):
        mark = self.server.log_mark()
        page = self.page("/news.html")
        self.assertEqual(page.ids("news-"), [406, 403, 401])
        log = self.server.log_since(mark)
        self.assertIn("Fetching open news for news page...", log)
        self.assertIn("✅ Found 3 open news items", log)
        first = page.text_of["news-401"]
        for part in ("ข่าวเปิดสองรูป", "สรุปข่าวแรก", "ย่อหน้าหนึ่ง", "ย่อหน้าสาม", "15 มกราคม 2568",
                     "ข่าวประชาสัมพันธ์"):
            self.assertIn(part, first)
        self.assertIn("ย่อหน้าสี่", page.text_of["news-406"])
        self.assertIn("ข่าวกิจกรรมเพื่อสังคม", page.text_of["news-406"])
        # Each item can be linked to, and the page's list of titles points at each.
        links = [a.get("href") for tag, a in page.tags if tag == "a"]
        for pid in (406, 403, 401):
            self.assertIn(f"#news-{pid}", links)
        for path in ("/news", "/news/"):
            self.assertEqual(Page(self.server.get(path).text).ids("news-"), [406, 403, 401], path)

    def test_news_pictures_in_order_with_the_placeholder(self):
        page = self.page("/news.html")
        pictures = page.images_in("news-401")
        self.assertEqual([p["src"] for p in pictures], ["/images/news/n401a.svg", PLACEHOLDER])
        self.assertEqual(pictures[1].get("data-missing"), "true")
        self.assertEqual(page.images_in("news-406"), [])  # no stored picture, none shown

    def test_hostile_news_texts_are_text(self):
        r = self.server.get("/news.html")
        page = Page(r.text)
        text = page.text_of["news-403"]
        self.assertIn(HOSTILE_TITLE, text)
        self.assertEqual(text.count(HOSTILE_TEXT), 2)  # the summary and the first paragraph
        assert_no_injected_markup(self, page)

    def test_navigation_links_the_news_page(self):
        page = self.page("/news.html")
        current = [a for tag, a in page.tags if tag == "a" and a.get("href") == "/news.html"]
        self.assertTrue(current)
        self.assertEqual(current[0].get("aria-current"), "page")
        home = self.page("/")
        self.assertTrue(any(tag == "a" and a.get("href") == "/news.html" for tag, a in home.tags))

    def test_a_visitor_and_staff_see_the_same(self):
        cookie = self.server.login()
        self.assertEqual(self.page("/", cookie=cookie).ids("promotion-"), [306, 303, 301])
        self.assertEqual(self.page("/news.html", cookie=cookie).ids("news-"), [406, 403, 401])


class Switching(unittest.TestCase):
    """The back office's open/closed switch publishes and withdraws on the next request."""

    def test_toggle_withdraws_and_republishes(self):
        with Server(setup_db=fill_content) as s:
            cookie = s.login()
            cases = [
                ("/", "promotion-", 301, [306, 303], [306, 303, 301]),
                ("/news.html", "news-", 406, [403, 401], [406, 403, 401]),
            ]
            for path, prefix, pid, closed, reopened in cases:
                with self.subTest(path=path):
                    r = s.post_json("/api/promotion/toggle-status", {"id": pid, "status": "C"}, cookie=cookie)
                    self.assertEqual(json.loads(r.text)["success"], True, r.text)
                    self.assertEqual(Page(s.get(path).text).ids(prefix), closed)
                    r = s.post_json("/api/promotion/toggle-status", {"id": pid, "status": "O"}, cookie=cookie)
                    self.assertEqual(json.loads(r.text)["success"], True, r.text)
                    self.assertEqual(Page(s.get(path).text).ids(prefix), reopened)
            # A closed promotion can be opened: it appears in its place by id.
            s.post_json("/api/promotion/toggle-status", {"id": 302, "status": "O"}, cookie=cookie)
            self.assertEqual(Page(s.get("/").text).ids("promotion-"), [306, 303, 302, 301])


class FailingStatements(unittest.TestCase):
    """A statement that cannot run leaves the rest of the page whole, and the section of
    that content says it could not be loaded rather than looking empty."""

    def break_content(self, s):
        if s.backend == "tds":
            s.fail_statements("T1.PN_STATUSCLOSE = ")
        else:
            con = s.db()
            con.execute("ALTER TABLE CONFIG.NEWQZT_PROMOTION_NEWS RENAME TO gone_content")
            con.commit()
            con.close()

    def test_pages_render_without_the_content(self):
        with Server(setup_db=fill_content) as s:
            self.assertEqual(Page(s.get("/").text).ids("promotion-"), [306, 303, 301])
            self.break_content(s)
            mark = s.log_mark()
            r = s.get("/")
            self.assertEqual(r.status, 200)
            page = Page(r.text)
            self.assertEqual(page.ids("promotion-"), [])
            self.assertIn("ไม่สามารถโหลดรายการโปรโมชั่นได้ในขณะนี้ กรุณาลองใหม่อีกครั้ง",
                          page.text_of["promotions-load-error"])
            self.assertIn("hero-title", page.text_of)
            self.assertIn("brands", page.text_of)
            self.assertTrue(r.text.rstrip().endswith("</html>"))
            r = s.get("/news.html")
            self.assertEqual(r.status, 200)
            page = Page(r.text)
            self.assertEqual(page.ids("news-"), [])
            self.assertNotIn("news-empty", page.text_of)  # an outage is not "no news yet"
            self.assertIn("ไม่สามารถโหลดรายการข่าวได้ในขณะนี้ กรุณาลองใหม่อีกครั้ง", page.text_of["news-load-error"])
            self.assertTrue(r.text.rstrip().endswith("</html>"))
            log = s.log_since(mark)
            self.assertIn("❌ Error querying open promotions: ", log)
            self.assertIn("❌ Error querying open news: ", log)
            # Other pages and the back office's own lists are untouched by these loaders.
            self.assertEqual(s.get("/branches.html").status, 200)

    def test_an_empty_table_is_not_an_outage(self):
        with Server(setup_db=lambda con: con.execute("DELETE FROM CONFIG.NEWQZT_PROMOTION_NEWS")) as s:
            page = Page(s.get("/").text)
            self.assertNotIn("promotions", page.text_of)  # no empty section
            self.assertNotIn("promotions-load-error", page.text_of)
            page = Page(s.get("/news.html").text)
            self.assertIn("news-empty", page.text_of)
            self.assertNotIn("news-load-error", page.text_of)

if __name__ == "__main__":
    unittest.main()
