"""Page data over HTTP: the branch endpoint and the four loaders, seen through fixture
templates that print what each page receives."""
import json
import os
import time
import unittest

from harness import BACKEND, ROOT, Server, ServerTest

DATASITE = os.path.join(ROOT, "tests", "integration", "fixtures", "datasite")


def lines_with(text, prefix):
    return [line.split("|")[1:] for line in text.splitlines() if line.startswith(prefix + "|")]


def drop_triggers(con, table):
    """Lets a fixture store values the content table's conversions would refuse."""
    for (name,) in con.execute("SELECT name FROM CONFIG.sqlite_master WHERE type = 'trigger' AND tbl_name = ?",
                               (table,)).fetchall():
        con.execute(f'DROP TRIGGER CONFIG."{name}"')


class BranchEndpoint(ServerTest):
    @staticmethod
    def setup_db(con):
        con.execute("DELETE FROM ZARVODB.BRANCH WHERE PR_CODE IN ('98', '99')")
        rows = [(f"T{i}",) + row for i, row in enumerate([
            ("99", "สาขา <ทดสอบ> & ลูก", "1 ถ.มิตรภาพ\u2028บรรทัดใหม่", "081-111-1111", "16.43", "102.83"),
            ("99", "ไม่มีโทรศัพท์", "2 ถ.หน้าเมือง", None, "16.1", "102.1"),
            ("99", "ไม่มีที่อยู่", None, "081", "16.1", "102.1"),
            ("99", "ไม่มีพิกัดเหนือ", "3 ถ.", "081", None, "102.1"),
            ("99", "ไม่มีพิกัดตะวันออก", "4 ถ.", "081", "16.1", None),
            ("99", None, "5 ถ.", "081", "16.1", "102.1"),
            ("98", "สาขาที่ไม่ครบ", "6 ถ.", None, None, None),
        ])]
        con.executemany("INSERT INTO ZARVODB.BRANCH (BR_CODE, PR_CODE, BR_NAME, ADDRESS, MOBILE, gps_n, gps_e) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)", rows)

    def test_pr_code_is_required(self):
        for path in ("/api/branches", "/api/branches?pr_code=", "/api/branches?PR_CODE=99"):
            r = self.server.get(path)
            self.assertEqual((r.status, r.body), (400, b"pr_code is required\n"), path)
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def test_a_form_body_is_not_read(self):
        r = self.server.post_form("/api/branches", {"pr_code": "99"})
        self.assertEqual(r.status, 400)

    def test_qualifying_branches_only_with_html_safe_escapes(self):
        mark = self.server.log_mark()
        for method in ("GET", "POST", "DELETE"):
            r = self.server.request(method, "/api/branches?pr_code=99&pr_code=98")
            self.assertEqual(r.status, 200, method)
            self.assertEqual(r.header("Content-Type"), "application/json")
            expected = ('[{"PR_CODE":"99","BR_NAME":"สาขา \\u003cทดสอบ\\u003e \\u0026 ลูก",'
                        '"ADDRESS":"1 ถ.มิตรภาพ\\u2028บรรทัดใหม่","MOBILE":"081-111-1111",'
                        '"GPS_N":"16.43","GPS_E":"102.83"}]')
            self.assertEqual(r.text, expected)
            self.assertEqual(json.loads(r.text)[0]["BR_NAME"], "สาขา <ทดสอบ> & ลูก")
        log = self.server.log_since(mark)
        self.assertIn("Fetched 1 branches for prCode 99", log)
        self.assertIn("Sending JSON: " + expected, log)

    def test_no_qualifying_branch_is_null(self):
        r = self.server.get("/api/branches?pr_code=98")
        self.assertEqual((r.status, r.body), (200, b"null"))
        r = self.server.get("/api/branches?pr_code=%27%3B%20DROP%20TABLE%20BRANCH%3B--")
        self.assertEqual((r.status, r.body), (200, b"null"))

    def test_demo_province_has_branches(self):
        r = self.server.get("/api/branches?pr_code=40")
        self.assertEqual(r.status, 200)
        branches = json.loads(r.text)
        self.assertGreater(len(branches), 0)
        self.assertEqual(list(branches[0].keys()), ["PR_CODE", "BR_NAME", "ADDRESS", "MOBILE", "GPS_N", "GPS_E"])
        self.assertTrue(all(b["PR_CODE"] == "40" for b in branches))


class ProvincesPage(ServerTest):
    site = DATASITE

    def test_the_eleven_provinces_by_name(self):
        mark = self.server.log_mark()
        r = self.server.get("/branches")
        self.assertEqual(r.status, 200)
        provinces = lines_with(r.text, "P")
        self.assertEqual(len(provinces), 11)
        self.assertEqual(sorted(p[0] for p in provinces),
                         ["13", "30", "31", "32", "36", "39", "40", "41", "42", "44", "46"])
        names = [p[1] for p in provinces]
        self.assertEqual(names, sorted(names) if BACKEND == "sqlite" else names)
        log = self.server.log_since(mark)
        self.assertIn("Fetching provinces for branches page...", log)
        self.assertIn("✅ Found 11 provinces for branches page", log)
        for path in ("/branches.html", "/branches/"):
            self.assertEqual(self.server.get(path).text, r.text, path)


class EmptyProvinces(ServerTest):
    site = DATASITE

    @staticmethod
    def setup_db(con):
        con.execute("DELETE FROM ZARVODB.PROV")

    def test_empty_table_gives_an_empty_list(self):
        mark = self.server.log_mark()
        r = self.server.get("/branches")
        self.assertIn("provinces=none", r.text)  # an empty list is falsy in `with`
        self.assertIn("✅ Found 0 provinces for branches page", self.server.log_since(mark))


class PromotionList(ServerTest):
    site = DATASITE

    @staticmethod
    def setup_db(con):
        drop_triggers(con, "NEWQZT_PROMOTION_NEWS")
        con.execute("DELETE FROM CONFIG.NEWQZT_PROMOTION_NEWS")
        rows = [
            (101, "โปรลดราคา", "a.jpg", "2025-01-05", "14:05:09.999", "P", "O", "demo"),
            (102, "ผู้สร้างไม่รู้จัก", "b.jpg", None, "00:00:00", "P", "C", "nobody-here"),
            (103, "ปีหนึ่ง", "c.jpg", "0001-01-01", "00:00:01", "P", "O", "demo"),
            (104, "ข่าว", "d.jpg", "2025-01-05", "10:00:00", "PN", "O", "demo"),
            (3000000000, "รหัสเกิน 32 บิต", "e.jpg", "2025-01-05", "10:00:00", "P", "O", "demo"),
        ]
        if BACKEND == "sqlite":
            # Text where a date belongs: the row cannot be read and is left out. (SQL Server
            # cannot hold such a value in a date column; the TDS double refuses the query.)
            rows.append((105, "วันที่เป็นข้อความ", "f.jpg", "not a date", "10:00:00", "P", "O", "demo"))
        con.executemany("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_ID, PN_NAME, PN_IMG_1, PN_DATE, PN_TIME, "
                        "PN_STATUS, PN_STATUSCLOSE, US_NAME) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)

    def setUp(self):
        self.cookie = self.server.login()

    def test_rows_newest_first_with_thai_dates_and_times(self):
        mark = self.server.log_mark()
        r = self.server.get("/backend_setting/main_promotion.html", cookie=self.cookie)
        self.assertEqual(r.status, 200)
        rows = lines_with(r.text, "R")
        self.assertEqual([row[0] for row in rows], ["103", "102", "101"])
        by_id = {row[0]: row for row in rows}
        self.assertEqual(by_id["101"][3:9], ["5 มกราคม 2568", "14:05:09 น.", "P", "O", "demo", by_id["101"][8]])
        self.assertNotEqual(by_id["101"][8], "")            # the creator's first name
        self.assertEqual(by_id["102"][3:5], ["", ""])        # NULL date, midnight time
        self.assertEqual(by_id["102"][8], "")                # unknown creator: empty FNAME
        self.assertEqual(by_id["103"][3:5], ["", "00:00:01 น."])  # year 1 date
        self.assertEqual(by_id["101"][9:], ["", ""])         # fields the list does not fill
        self.assertIn("✅ Found 3 promotions", self.server.log_since(mark))


class NewsAdmin(ServerTest):
    site = DATASITE

    @staticmethod
    def setup_db(con):
        con.execute("DELETE FROM CONFIG.NEWQZT_PROMOTION_NEWS")
        con.execute("INSERT INTO CONFIG.NEWQZT_PN_STATUS (PNS_STATUS, PNS_STATUSNAME) VALUES ('ZZ', NULL)")
        rows = [
            (201, "ข่าวหนึ่ง", "สรุป", "n1.jpg", "2025-03-07", "09:05:03", "PN", "T-UNKNOWN", "demo", None, None, None),
            (202, "ข่าวสอง", "", "", None, None, "S", None, "nobody-here", "demo", "2025-03-08", "10:11:12"),
            (203, "ไม่ใช่ข่าว", "", "", None, None, "P", None, "demo", None, None, None),
        ]
        con.executemany("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_ID, PN_NAME, PN_DETAIL, PN_IMG_1, PN_DATE, "
                        "PN_TIME, PN_STATUS, PN_TYPE, US_NAME, US_NAMEEDIT, PN_DATEEDIT, PN_TIMEEDIT) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)

    def setUp(self):
        self.cookie = self.server.login()

    def test_codes_and_news_rows(self):
        mark = self.server.log_mark()
        r = self.server.get("/backend_setting/main_news.html", cookie=self.cookie)
        self.assertEqual(r.status, 200)
        groups = [g[0] for g in lines_with(r.text, "G")]
        self.assertNotIn("P", groups)
        self.assertNotIn("ZZ", groups)  # a NULL name leaves the code out
        self.assertTrue({"PN", "S", "ON"} <= set(groups), groups)
        self.assertGreater(len(lines_with(r.text, "T")), 0)
        news = lines_with(r.text, "N")
        self.assertEqual([n[0] for n in news], ["202", "201"])
        first, second = news[1], news[0]
        self.assertEqual(first[4:6], ["7 มีนาคม 2568", "09:05:03 น."])
        self.assertEqual(first[19], "")          # type code without a row: empty type name
        self.assertNotEqual(first[18], "")       # status PN has its name
        self.assertNotEqual(first[17], "")       # the creator's first name
        self.assertEqual(first[20:23], ["", "", ""])  # never edited
        self.assertEqual(second[17], "")         # unknown creator
        self.assertEqual(second[20:23], ["demo", "2025-03-08", "10:11:12"])
        self.assertEqual(second[4:6], ["", ""])
        log = self.server.log_since(mark)
        self.assertIn("Fetching news data for main_news page...", log)
        self.assertNotIn("Found", log)


class Catalogue(ServerTest):
    site = DATASITE

    @staticmethod
    def setup_db(con):
        for table in ("PRODUCT_PRODUCTDATA", "product_basebrand", "PRODUCT_FAMILY", "report_temp_stock"):
            con.execute(f"DELETE FROM ZARVODB.{table}")
        con.executemany("INSERT INTO ZARVODB.product_basebrand (SERIE_NO, BRAND_NO, BRAND_NAME) VALUES (?, ?, ?)", [
            ("002", "HON", "HONDA"), ("002", "SZK", "HONDA"), ("002", "YMH", "YAMAHA"),
            ("002", "KTM", "KTM"), ("002", "SYM", "SYM"), ("001", "VSP", "VESPA"),
        ])
        con.executemany("INSERT INTO ZARVODB.PRODUCT_FAMILY (SERIE_NO, BRAND_NO, FML_NO, FML_NAME) VALUES (?, ?, ?, ?)", [
            ("002", "HON", "W", "WAVE"), ("002", "SZK", "W", "WAVE"), ("002", "YMH", "F", "FINO"),
        ])
        con.executemany("INSERT INTO ZARVODB.PRODUCT_PRODUCTDATA (PRODUCT_NO, SERIE_NO, BRAND_NO, FML_NO, "
                        "PRODUCT_TECHNAME, PRODUCT_NAME1, STD_SALEPRICE, PRODUCT_NUM) "
                        "VALUES (hex(randomblob(8)), ?, ?, ?, ?, ?, ?, ?)", [
            ("002", "HON", "W", "NF110", "Wave 110i", 45900, 1),
            ("002", "SZK", "W", "SZ110", "Smash", 39900.5, 1),
            ("002", "YMH", "F", "FN125", "Fino 125", 0, 1),        # no price: left out
            ("002", "VSP", "S", "SP150", "Sprint", 129000, 1),     # brand without a name
            ("002", "YMH", "X", "XM300", "XMAX", 189000, 1),       # family without a name
            ("002", "AIM", "A", "AI1", "Not a catalogue brand", 1000, 1),
        ])
        con.executemany("INSERT INTO ZARVODB.report_temp_stock (BRAND_NO, PRODUCT_TECHNAME, cnt1, PTYPE_NO) "
                        "VALUES (?, ?, ?, ?)", [
            ("HON", "NF110", 3, "N"), ("HON", "NF110", 2, "N"), ("HON", "NF110", 9, "U"),
            ("SZK", "SZ110", 4, "N"),
        ])

    def setUp(self):
        self.cookie = self.server.login()

    def test_three_views(self):
        mark = self.server.log_mark()
        r = self.server.get("/backend_setting/main_motorcycle_fuel.html", cookie=self.cookie)
        self.assertEqual(r.status, 200)
        motorcycles = lines_with(r.text, "M")
        by_tech = {m[2]: m for m in motorcycles}
        self.assertEqual(set(by_tech), {"NF110", "SZ110", "SP150", "XM300"})
        self.assertEqual(by_tech["NF110"], ["5", "HON", "NF110", "WAVE", "HONDA", "Wave 110i", "45,900.00"])
        self.assertEqual(by_tech["SZ110"][0], "4")
        self.assertEqual(by_tech["SZ110"][6], "39,900.50")
        self.assertEqual(by_tech["SP150"][4], "")   # VSP has no brand row in series 002
        self.assertEqual(by_tech["XM300"][3], "")   # no family row
        self.assertEqual(by_tech["XM300"][0], "0")  # no stock
        brands = [b[0] for b in lines_with(r.text, "B")]
        self.assertEqual(brands, ["HONDA", "HONDA", "KTM", "YAMAHA"])  # SYM is excluded
        text = r.text
        groups = text[text.index("BG|"):]
        # HONDA twice, each with the shared family WAVE (HON and SZK rows together).
        self.assertEqual(groups.count("BG|HONDA\nF|WAVE|9|2\n"), 2, groups)
        self.assertIn("BG|YAMAHA\nF||0|1\n", groups)
        self.assertNotIn("BG|KTM", groups)
        self.assertIn("✅ Found 4 motorcycle fuel records", self.server.log_since(mark))


    def test_a_write_by_another_program_shows_on_the_next_request(self):
        """The dealership's ERP writes stock and products straight into ZARVODB: every
        write shows on the very next catalogue request, however often the page was
        asked for before it, and a page asked for again without a write is the same."""
        page = "/backend_setting/main_motorcycle_fuel.html"

        def nf110_count():
            r = self.server.get(page, cookie=self.cookie)
            self.assertEqual(r.status, 200)
            return {m[2]: m[0] for m in lines_with(r.text, "M")}.get("NF110"), r.text

        before, text = nf110_count()
        self.assertEqual(before, "5")
        for _ in range(3):
            self.assertEqual(nf110_count(), (before, text))

        def write_stock(*counts):  # NF110's 'N' stock rows, one transaction of another process
            con = self.server.db()
            try:
                con.execute("DELETE FROM ZARVODB.report_temp_stock WHERE PRODUCT_TECHNAME = 'NF110' AND PTYPE_NO = 'N'")
                con.executemany("INSERT INTO ZARVODB.report_temp_stock (BRAND_NO, PRODUCT_TECHNAME, cnt1, PTYPE_NO) "
                                "VALUES ('HON', 'NF110', ?, 'N')", [(c,) for c in counts])
                con.commit()
            finally:
                con.close()

        try:
            for counts in ((6,), (6, 1), (3, 2), (40,), (3, 2)):
                write_stock(*counts)
                got, _ = nf110_count()
                self.assertEqual(got, str(sum(counts)), "a stock write did not show on the next request")
            # A new product and its stock, one transaction of the other program.
            con = self.server.db()
            try:
                con.execute("INSERT INTO ZARVODB.PRODUCT_PRODUCTDATA (PRODUCT_NO, SERIE_NO, BRAND_NO, FML_NO, "
                            "PRODUCT_TECHNAME, PRODUCT_NAME1, STD_SALEPRICE, PRODUCT_NUM) "
                            "VALUES ('ERP1', '002', 'HON', 'W', 'NF125', 'Wave 125i', 52900, 1)")
                con.execute("INSERT INTO ZARVODB.report_temp_stock (BRAND_NO, PRODUCT_TECHNAME, cnt1, PTYPE_NO) "
                            "VALUES ('HON', 'NF125', 7, 'N')")
                con.commit()
            finally:
                con.close()
            r = self.server.get(page, cookie=self.cookie)
            by_tech = {m[2]: m for m in lines_with(r.text, "M")}
            self.assertEqual(by_tech["NF125"], ["7", "HON", "NF125", "WAVE", "HONDA", "Wave 125i", "52,900.00"])
            self.assertIn("F|WAVE|16|3\n", r.text)
        finally:
            write_stock(3, 2)
            self.server.sql("DELETE FROM ZARVODB.report_temp_stock WHERE PRODUCT_TECHNAME = 'NF125'")
            self.server.sql("DELETE FROM ZARVODB.PRODUCT_PRODUCTDATA WHERE PRODUCT_NO = 'ERP1'")
        # The logger counts a line said more than ten times a second instead of writing
        # it: the last request comes after that second, and the next test after its own.
        time.sleep(1.2)
        mark = self.server.log_mark()
        after, after_text = nf110_count()
        # The rows are back as they were (the database may return them in another order).
        self.assertEqual((after, sorted(after_text.splitlines())), (before, sorted(text.splitlines())))
        log = self.server.log_since(mark)
        # Given again from what was read or read afresh, the page logs as a read does.
        self.assertIn("Fetching motorcycle fuel data...", log)
        self.assertIn("✅ Found 4 motorcycle fuel records", log)
        time.sleep(1.2)


class FailingDatabase(unittest.TestCase):
    """Loaders whose statements fail: the pages still render as their rules say."""

    def test_pages_render_without_their_data(self):
        with Server(site=DATASITE) as s:
            cookie = s.login()
            if s.backend == "tds":
                s.stop_tds()  # the database goes away after start
            else:
                con = s.db()
                for table in ("CONFIG.NEWQZT_PROMOTION_NEWS", "CONFIG.NEWQZT_PN_STATUS", "CONFIG.NEWQZT_PN_TYPE",
                              "ZARVODB.PROV", "ZARVODB.PRODUCT_PRODUCTDATA"):
                    con.execute(f"ALTER TABLE {table} RENAME TO gone_{table.split('.')[1]}")
                con.commit()
                con.close()
            mark = s.log_mark()
            r = s.get("/branches")
            self.assertEqual(r.status, 200)
            self.assertIn("provinces=none", r.text)
            r = s.get("/backend_setting/main_promotion.html", cookie=cookie)
            self.assertIn("promotions=none", r.text)
            r = s.get("/backend_setting/main_news.html", cookie=cookie)
            self.assertIn("groups=0\ntypes=0\nnews=0", r.text)
            r = s.get("/backend_setting/main_motorcycle_fuel.html", cookie=cookie)
            self.assertIn("motorcycles=none", r.text)
            r = s.get("/api/branches?pr_code=40")
            if s.backend == "tds":
                self.assertEqual(r.status, 500)
            log = s.log_since(mark)
            self.assertIn("❌ Error querying provinces: ", log)
            self.assertIn("❌ Error querying promotions: ", log)
            self.assertIn("❌ Error querying motorcycle fuel: ", log)
            # The guard's own line when it cannot read the list of ended sessions comes
            # before each guarded page; the loaders' lines are what is looked at here.
            lines = [l for l in log.splitlines() if "Database error during session check: " not in l]
            start = next(i for i, l in enumerate(lines) if l.endswith("Fetching news data for main_news page..."))
            self.assertIn("Fetching motorcycle fuel data...", lines[start + 1])  # the news loader logs nothing more


@unittest.skipUnless(BACKEND == "tds", "needs the TDS test server's statement failures")
class FailingBrandList(ServerTest):
    site = DATASITE

    def test_motorcycles_complete_without_brands(self):
        cookie = self.server.login()
        full = lines_with(self.server.get("/backend_setting/main_motorcycle_fuel.html", cookie=cookie).text, "M")
        self.server.fail_statements("serie_no = '002' AND BRAND_NO NOT IN")
        try:
            r = self.server.get("/backend_setting/main_motorcycle_fuel.html", cookie=cookie)
        finally:
            self.server.fail_statements("")
        self.assertEqual(lines_with(r.text, "M"), full)
        self.assertIn("brands=0", r.text)
        self.assertNotIn("BG|", r.text)


if __name__ == "__main__":
    unittest.main()
