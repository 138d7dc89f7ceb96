"""What visitors see beside the published items: the model pages built from the back
office's catalogue, the dealer's contact settings, the structured data of every public
page, and the privacy notice."""
import json
import os
import re
import unittest
import xml.etree.ElementTree as ET
from urllib.parse import quote

from harness import Server, ServerTest

ORIGIN = "https://www.zarvo.example"


def structured_data(html):
    """Every JSON-LD block of a page, parsed (a block that does not parse fails the test)."""
    blocks = re.findall(r'<script type="application/ld\+json">(.*?)</script>', html, re.S)
    return [json.loads(b) for b in blocks]


def nodes(data):
    """The objects of parsed JSON-LD blocks, the members of @graph included."""
    for block in data:
        yield from block.get("@graph", [block])


def of_type(html, kind):
    return [n for n in nodes(structured_data(html)) if n.get("@type") == kind]


def catalogue(con):
    for table in ("PRODUCT_PRODUCTDATA", "product_basebrand", "PRODUCT_FAMILY", "report_temp_stock"):
        con.execute(f"DELETE FROM ZARVODB.{table}")
    con.executemany("INSERT INTO ZARVODB.product_basebrand (SERIE_NO, BRAND_NO, BRAND_NAME) VALUES (?, ?, ?)", [
        ("002", "HON", "HONDA"), ("002", "YMH", "YAMAHA"),
        ("002", "KTM", "KTM"),  # a brand without families
    ])
    con.executemany("INSERT INTO ZARVODB.PRODUCT_FAMILY (SERIE_NO, BRAND_NO, FML_NO, FML_NAME) VALUES (?, ?, ?, ?)", [
        ("002", "HON", "W", "WAVE"), ("002", "HON", "C", "CLICK 125i"), ("002", "YMH", "F", "FINO"),
        ("002", "HON", "E", "EMPTY"),  # a family without products
    ])
    con.executemany("INSERT INTO ZARVODB.PRODUCT_PRODUCTDATA (PRODUCT_NO, SERIE_NO, BRAND_NO, FML_NO, "
                    "PRODUCT_TECHNAME, PRODUCT_NAME1, STD_SALEPRICE, PRODUCT_NUM) "
                    "VALUES (hex(randomblob(8)), ?, ?, ?, ?, ?, ?, ?)", [
        ("002", "HON", "W", "NF110", "Wave 110i", 45900, 1),
        ("002", "HON", "W", "NF125", "Wave 125i", 55900.5, 1),
        ("002", "HON", "C", "CL125", "Click 125i", 58900, 1),
        ("002", "YMH", "F", "FN125", "Fino 125", 0, 1),        # a product without a price: left out
        ("002", "YMH", "X", "XM300", "XMAX <300>", 189000, 1),  # a family without a name
    ])
    con.executemany("INSERT INTO ZARVODB.report_temp_stock (BRAND_NO, PRODUCT_TECHNAME, cnt1, PTYPE_NO) "
                    "VALUES (?, ?, ?, ?)", [("HON", "NF110", 7, "N"), ("HON", "NF125", 0, "N"), ("HON", "CL125", 5, "U")])


class ModelPages(ServerTest):
    setup_db = staticmethod(catalogue)
    env = {"ZARVO_PUBLIC_ORIGIN": ORIGIN}

    def test_list_of_brands_and_families(self):
        r = self.server.get("/models/")
        self.assertEqual(r.status, 200)
        self.assertEqual(re.findall(r'<h2 id="brand-\d+" class="h4">([^<]*)</h2>', r.text), ["HONDA", "YAMAHA"])
        links = re.findall(r'href="(/models/[^"]+)"', r.text)
        # Families within a brand come in the database's order, brands by name.
        self.assertEqual(sorted(links[:2]), ["/models/HONDA/CLICK%20125i", "/models/HONDA/WAVE"])
        self.assertEqual(links[2:], ["/models/YAMAHA/-"])
        self.assertNotIn("FINO", r.text)
        self.assertNotIn("EMPTY", r.text)
        self.assertIn("เริ่มต้น 45,900 บาท", r.text)
        self.assertIn(f'<link rel="canonical" href="{ORIGIN}/models/">', r.text)
        self.assertEqual(self.server.get("/models").status, 301)

    def test_family_page_prices_and_availability(self):
        r = self.server.get("/models/HONDA/WAVE")
        self.assertEqual(r.status, 200)
        cards = re.findall(r'<h2 class="h5 card-title">([^<]*)</h2>.*?data-price>([^<]*)<.*?data-availability>([^<]*)<',
                           r.text, re.S)
        self.assertEqual(cards, [("Wave 110i", "45,900 บาท", "มีสินค้า"), ("Wave 125i", "55,900.50 บาท", "สอบถามสาขา")])
        self.assertNotIn(">7<", r.text)  # the stock count stays in the back office
        self.assertIn(f'<link rel="canonical" href="{ORIGIN}/models/HONDA/WAVE">', r.text)
        self.assertIn('<meta property="og:title" content="HONDA WAVE ราคาและรุ่นย่อย">', r.text)
        # Stock of another kind than new ('U') does not count.
        click = self.server.get("/models/HONDA/CLICK%20125i")
        self.assertEqual(click.status, 200)
        self.assertIn("สอบถามสาขา", click.text)
        self.assertNotIn(">มีสินค้า<", click.text)
        other = self.server.get("/models/YAMAHA/-")
        self.assertIn("รุ่นอื่น ๆ", other.text)
        self.assertIn("XMAX &lt;300&gt;", other.text)

    def test_family_page_structured_data(self):
        r = self.server.get("/models/HONDA/WAVE")
        [items] = of_type(r.text, "ItemList")
        products = [e["item"] for e in items["itemListElement"]]
        self.assertEqual([p["name"] for p in products], ["Wave 110i", "Wave 125i"])
        self.assertEqual(products[0]["offers"]["price"], "45900.00")
        self.assertEqual(products[0]["offers"]["priceCurrency"], "THB")
        self.assertEqual(products[0]["offers"]["availability"], "https://schema.org/InStock")
        self.assertEqual(products[1]["offers"]["availability"], "https://schema.org/LimitedAvailability")
        [crumbs] = of_type(r.text, "BreadcrumbList")
        self.assertEqual([e["position"] for e in crumbs["itemListElement"]], [1, 2, 3])
        self.assertEqual(crumbs["itemListElement"][-1]["item"], f"{ORIGIN}/models/HONDA/WAVE")
        self.assertIn("<300>", json.dumps(of_type(self.server.get("/models/YAMAHA/-").text, "ItemList"),
                                          ensure_ascii=False))

    def test_unknown_paths_are_not_found(self):
        for path in ("/models/HONDA/FINO", "/models/KTM/", "/models/HONDA", "/models/NOPE/WAVE", "/models/HONDA/WAVE/x",
                     "/models/HONDA/EMPTY"):
            r = self.server.get(path)
            self.assertEqual(r.status, 404, path)
            self.assertIn("ไม่พบหน้าที่คุณต้องการ", r.text, path)

    def test_sitemap_lists_the_family_pages(self):
        r = self.server.get("/sitemap.xml")
        ns = {"s": "http://www.sitemaps.org/schemas/sitemap/0.9"}
        locs = [u.find("s:loc", ns).text for u in ET.fromstring(r.text).findall("s:url", ns)]
        models = [loc for loc in locs if "/models/" in loc]
        self.assertEqual(models[0], f"{ORIGIN}/models/")
        self.assertEqual(sorted(models[1:]), [f"{ORIGIN}/models/HONDA/CLICK%20125i", f"{ORIGIN}/models/HONDA/WAVE",
                                              f"{ORIGIN}/models/YAMAHA/-"])
        self.assertIn(f"{ORIGIN}/privacy.html", locs)
        for loc in models:
            self.assertEqual(self.server.get(loc[len(ORIGIN):]).status, 200, loc)

    def test_menu_marks_the_section(self):
        for path, entry in (("/models/HONDA/WAVE", "/models/"), ("/models/", "/models/"), ("/promotions/", "/promotions/"),
                            ("/news.html", "/news.html"), ("/", "/"), ("/branches.html", "/branches.html")):
            r = self.server.get(path)
            current = re.findall(r'<a class="nav-link active" href="([^"]*)"\s+aria-current="page"', r.text)
            self.assertEqual(current, [entry], path)


class PublicStructuredData(ServerTest):
    env = {"ZARVO_PUBLIC_ORIGIN": ORIGIN}

    def test_dealer_with_branches_and_contact(self):
        r = self.server.get("/branches.html")
        [dealer] = of_type(r.text, "AutoDealer")
        self.assertEqual(dealer["url"], ORIGIN + "/")
        self.assertEqual(dealer["telephone"], "02-123-4567")
        branches = dealer["department"]
        rows = self.server.sql("SELECT BR_NAME, MOBILE, gps_n, gps_e FROM ZARVODB.BRANCH WHERE BR_NAME IS NOT NULL AND MOBILE IS NOT NULL "
                               "AND gps_n IS NOT NULL AND gps_e IS NOT NULL AND ADDRESS IS NOT NULL AND PR_CODE IN "
                               "('13','30','31','32','36','39','40','41','42','44','46')")
        self.assertEqual(len(branches), len(rows))
        self.assertGreater(len(branches), 0)
        for b in branches:
            self.assertTrue(b["address"]["streetAddress"])
            self.assertTrue(b["telephone"])
            float(b["geo"]["latitude"]), float(b["geo"]["longitude"])
        self.assertIn('id="nearest-branch"', r.text)

    def test_home_offers_and_item_pages(self):
        home = self.server.get("/")
        self.assertEqual(len(of_type(home.text, "AutoDealer")), 1)
        [offers] = of_type(home.text, "ItemList")
        paths = re.findall(r'<a class="stretched-link" href="(/promotions/\d+)"', home.text)
        self.assertEqual([e["item"]["url"] for e in offers["itemListElement"]], [ORIGIN + p for p in paths])
        promotion = self.server.get(paths[0])
        [offer] = of_type(promotion.text, "Offer")
        date = re.search(r'<time datetime="([0-9-]+)"', promotion.text)
        self.assertEqual(offer.get("validFrom"), date.group(1) if date else None)
        self.assertNotIn("validThrough", offer)  # no end date: open-ended
        self.assertEqual(offer["url"], ORIGIN + paths[0])
        self.assertIn("data-share-copy", promotion.text)
        shared = quote(ORIGIN + paths[0], safe="").lower()
        self.assertIn(f"https://social-plugins.line.me/lineit/share?url={shared}", promotion.text.lower())
        self.assertIn(f"https://www.facebook.com/sharer/sharer.php?u={shared}", promotion.text.lower())
        news = self.server.get("/news.html")
        item = re.search(r'href="(/news-items/\d+)"', news.text).group(1)
        page = self.server.get(item)
        [article] = of_type(page.text, "NewsArticle")
        self.assertTrue(article["headline"])
        self.assertEqual(article["url"], ORIGIN + item)
        self.assertEqual(len(of_type(page.text, "BreadcrumbList")), 1)
        for path in ("/news.html", "/promotions/", "/branches.html", "/", "/news.html?page=2"):
            self.assertIn(f'<link rel="canonical" href="{ORIGIN}{path}">', self.server.get(path).text, path)
        self.assertIn(f'<link rel="canonical" href="{ORIGIN}/news.html">', self.server.get("/news?page=1").text)

    def test_contact_in_header_and_footer(self):
        r = self.server.get("/news.html")
        self.assertEqual(r.text.count('href="tel:021234567"'), 2)
        self.assertEqual(r.text.count('href="https://line.me/R/ti/p/@zarvomotor"'), 2)
        self.assertIn("เวลาทำการ", r.text)
        self.assertIn('href="/privacy.html"', r.text)

    def test_privacy_notice(self):
        r = self.server.get("/privacy.html")
        self.assertEqual(r.status, 200)
        self.assertIn("นโยบายความเป็นส่วนตัว", r.text)
        self.assertIn("คุกกี้", r.text)
        self.assertIn("บันทึกการเข้าถึง", r.text)


HOSTILE = '</script><script>alert(1)</script>"ลด" & \\ \u2028 แถม'


def hostile_items(con):
    con.execute("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_IMG_1, PN_DATE, PN_TIME, PN_STATUS, "
                "PN_STATUSCLOSE, US_NAME) VALUES (?, 'x.jpg', '2025-09-01', '09:00:00', 'P', 'O', 'demo')", (HOSTILE,))
    con.execute("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_DETAIL, PN_IMG_1, PN_DATE, PN_TIME, "
                "PN_ALLDETAIL_1, PN_STATUS, PN_TYPE, PN_STATUSCLOSE, US_NAME) "
                "VALUES (?, ?, '', '2025-09-02', '10:00:00', 'x', 'PN', 'N', 'O', 'demo')", (HOSTILE, HOSTILE))


class HostileTexts(ServerTest):
    """Staff texts reach the structured data as the texts they are: every block parses and
    holds them whole, and none ends its script early."""
    setup_db = staticmethod(hostile_items)
    env = {"ZARVO_PUBLIC_ORIGIN": ORIGIN}

    def test_titles_in_structured_data(self):
        home = self.server.get("/").text
        [offers] = of_type(home, "ItemList")
        self.assertEqual(offers["itemListElement"][0]["item"]["name"], HOSTILE)
        path = offers["itemListElement"][0]["item"]["url"][len(ORIGIN):]
        page = self.server.get(path).text
        self.assertEqual(of_type(page, "Offer")[0]["name"], HOSTILE)
        news = self.server.get("/news.html").text
        item = re.search(r'href="(/news-items/\d+)"', news).group(1)
        article = of_type(self.server.get(item).text, "NewsArticle")[0]
        self.assertEqual(article["headline"], HOSTILE)
        for html in (home, page):
            self.assertNotIn("<script>alert", html)


class ContactSettings(unittest.TestCase):
    """The contact file is the site's own: edited, missing or holding an unsafe link."""

    def test_edits_missing_file_and_unsafe_link(self):
        with Server() as s:
            path = os.path.join(s.site, "contact.conf")
            with open(path, "w", encoding="utf-8") as f:
                f.write("# test\nphone = +66 81-234-5678 ต่อ 9\nline_url = javascript:alert(1)\nhours=จันทร์–เสาร์\n")
            r = s.get("/")
            self.assertIn('href="tel:+66812345678"', r.text)
            self.assertNotIn("javascript:", r.text)
            self.assertNotIn('data-contact="line"', r.text)
            self.assertIn("จันทร์–เสาร์", r.text)
            os.remove(path)
            r = s.get("/")
            self.assertEqual(r.status, 200)
            self.assertNotIn("tel:+668", r.text)
            self.assertNotIn('data-contact="call"', r.text)


if __name__ == "__main__":
    unittest.main()
