"""The page router over HTTP: the back-office guard, page names against files, the
common page model and the template set's failures, on a small site of its own."""
import os
import re
import shutil
import tempfile
import time
import unittest

from harness import COOKIE, MAX_AGE, Server, credential_tag, forge_cookie, staff_member
from page_site import PAGES, make_site, write

STAFF = {"user_id": "E42", "user_name": "tester", "full_name": "ทดสอบ ระบบ"}
STAFF_PASSWORD = "pw-tester"
# The employee the staff cookies name, active with that password.
ADD_STAFF = staff_member("E42", "tester", STAFF_PASSWORD, "ระบบ")


def staff_values(key):
    """STAFF as a login under `key` writes it: with the tag of the employee's password."""
    return dict(STAFF, credential=credential_tag(key, STAFF["user_id"], STAFF_PASSWORD))


class PageSite(unittest.TestCase):
    """One server on the test site, shared by the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.source = make_site(tempfile.mkdtemp(prefix="zarvo-pages-site-"))
        cls.server = Server(site=cls.source, setup_db=ADD_STAFF)
        cls.server.start()
        cls.staff = f"{COOKIE}={forge_cookie(cls.server.session_key, staff_values(cls.server.session_key))}"

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.source, ignore_errors=True)

    def get(self, path, cookie=None):
        return self.server.get(path, cookie=cookie)


class Guard(PageSite):
    def test_open_and_guarded_paths(self):
        cases = [
            # path, guarded, status with a staff session, body part with a session
            ("/backend_setting/css/style.css", False, 200, "color: #010203"),
            ("/backend_setting/js/app.js", False, 200, "console.log"),
            ("/backend_setting/images/logo.png", False, 200, "open logo"),
            ("/backend_setting/index.html", False, 200, "page=login"),
            ("/backend_setting/index.html?error=invalid", False, 200, "page=login"),
            ("/backend_setting/logo.png", True, 200, "guarded logo"),
            ("/backend_setting/fonts/a.woff", True, 200, "guarded font"),
            ("/backend_setting/secret.txt", True, 200, "guarded text"),
            ("/backend_setting/main.html", True, 200, "page=main"),
            ("/backend_setting/main", True, 200, "page=main"),
            ("/backend_setting/no_such_page.html", True, 404, "404 page not found"),
        ]
        for path, guarded, status, part in cases:
            with self.subTest(path=path):
                mark = self.server.log_mark()
                r = self.get(path)
                log = self.server.log_since(mark, settle=0.05)
                if guarded:
                    self.assertEqual(r.status, 303)
                    self.assertEqual(r.header("Location"), "/backend_setting/index.html")
                    self.assertNotIn(part.encode(), r.body)
                    self.assertIn("Unauthorized access attempt to: " + path.split("?")[0], log)
                else:
                    self.assertEqual(r.status, 200)
                    self.assertIn(part.encode(), r.body)
                    self.assertNotIn("Unauthorized", log)
                r = self.get(path, cookie=self.staff)
                self.assertEqual(r.status, status)
                self.assertIn(part.encode(), r.body)

    def test_sessions_that_do_not_admit(self):
        key = self.server.session_key
        now = int(time.time())
        good = forge_cookie(key, staff_values(key))
        altered = good[:20] + ("A" if good[20] != "A" else "B") + good[21:]
        cookies = {
            "empty user_id": forge_cookie(key, {"user_id": "", "user_name": "x", "full_name": "y"}),
            "no user_id": forge_cookie(key, {"user_name": "x"}),
            "other key": forge_cookie(key + "x", staff_values(key + "x")),
            "other name": forge_cookie(key, staff_values(key), name="other-session"),
            "one character changed": altered,
            "30 days and a little more": forge_cookie(key, staff_values(key), now - MAX_AGE - 3),
            "garbage": "not a cookie",
            "too long": forge_cookie(key, dict(staff_values(key), pad="x" * 3100)),
            # Signed, but not written by a login: it names no password of the employee.
            "no credential": forge_cookie(key, STAFF),
            "another password's credential": forge_cookie(
                key, dict(STAFF, credential=credential_tag(key, STAFF["user_id"], "pw-old"))),
        }
        for name, value in cookies.items():
            with self.subTest(name):
                r = self.get("/backend_setting/main.html", cookie=f"{COOKIE}={value}")
                self.assertEqual(r.status, 303)
                self.assertEqual(r.header("Location"), "/backend_setting/index.html")

    def test_sessions_that_admit(self):
        key = self.server.session_key
        now = int(time.time())
        cookies = {
            "just under 30 days": forge_cookie(key, staff_values(key), now - MAX_AGE + 30),
            "signed in the future": forge_cookie(key, staff_values(key), now + 86400 * 365),
            "first of two cookies": forge_cookie(key, staff_values(key)) + "; " + COOKIE + "=garbage",
        }
        for name, value in cookies.items():
            with self.subTest(name):
                r = self.get("/backend_setting/main.html", cookie=f"other=1; {COOKIE}={value}")
                self.assertEqual(r.status, 200)
                self.assertIn("user=[E42|tester|ทดสอบ ระบบ]", r.text)


class PageNames(PageSite):
    def test_index_spellings_render_the_same_page(self):
        bodies = set()
        for path in ("/", "/index", "/index.html", "/index/", "/.html", "/index.html?q=1"):
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                self.assertIn("page=index current=index", r.text)
                bodies.add(r.body)
        self.assertEqual(len(bodies), 1)

    def test_page_model_for_a_visitor(self):
        r = self.get("/")
        self.assertIn("user=[||]", r.text)
        year = time.localtime().tm_year  # the server runs with TZ=Asia/Bangkok
        self.assertIn(f"year={year} ", r.text)
        self.assertRegex(r.text, r"date=\d{1,2} \S+ " + str(year + 543) + " ")
        # The home page's own data is its newest open promotions, whether there are more,
        # whether they could be read, and its address (SiteOrigin, PageURL); a page without
        # a loader has the four common values alone.
        self.assertIn("keys=9", r.text)
        self.assertIn("keys=4", self.get("/about_us").text)
        self.assertIn("[head_links]", r.text)
        self.assertIn("[navbar]", r.text)
        self.assertIn("[footer]", r.text)

    def test_page_model_for_staff(self):
        r = self.get("/backend_setting/main.html", cookie=self.staff)
        self.assertIn("current=main user=[E42|tester|ทดสอบ ระบบ]", r.text)
        self.assertIn("[backend_menu]", r.text)
        # Public pages see the user too.
        r = self.get("/about_us", cookie=self.staff)
        self.assertIn("user=[E42|tester|ทดสอบ ระบบ]", r.text)

    def test_other_extensions_go_to_the_file_routine(self):
        r = self.get("/index.HTML")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.text, PAGES["index.HTML"])
        r = self.get("/data.json")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.text, PAGES["data.json"])
        r = self.get("/favicon.ico")
        self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))

    def test_paths_without_page_file(self):
        r = self.get("/about")
        self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
        # A dot before the last "/" is no extension: the page news.2024/list.
        r = self.get("/news.2024/list")
        self.assertEqual(r.status, 200)
        self.assertIn("page=news-list list", r.text)

    def test_directory_without_page_file_is_served_as_a_file(self):
        r = self.get("/backend_setting/", cookie=self.staff)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.text, PAGES["backend_setting/index.html"])  # sent as stored

    def test_a_shared_file_renders_as_a_page(self):
        r = self.get("/templates/navbar.html")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.text, "[navbar]")

    def test_execution_error_keeps_what_was_written(self):
        mark = self.server.log_mark()
        r = self.get("/halfway")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.text, "<!DOCTYPE html><p>first half</p>")
        self.assertIn("Error executing template: ", self.server.log_since(mark))


class EditedTemplates(PageSite):
    """A template edited between two requests shows on the second one, whatever the edit."""

    def edit(self, rel, text, keep_mtime=False, rename=False):
        path = os.path.join(self.server.site, rel)
        before = os.stat(path)
        if rename:
            write(self.server.site, rel + ".new", text)
            os.replace(path + ".new", path)
        else:
            write(self.server.site, rel, text)
        if keep_mtime:
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))

    def test_each_edit_shows_on_the_next_request(self):
        cases = [
            # (what, file, first text, edited text, keep the modification time, rename into place)
            ("same size, same second", "about_us.html", "AAAA {{.CurrentPage}}", "BBBB {{.CurrentPage}}",
             False, False),
            ("same size, modification time put back", "about_us.html", "CCCC", "DDDD", True, False),
            ("renamed into place, same size", "about_us.html", "EEEE", "FFFF", True, True),
            ("longer", "about_us.html", "x", "a longer page {{.CurrentYear}}", False, False),
            ("a shared file", "templates/navbar.html", "[nav-1]", "[nav-2]", False, False),
        ]
        for what, rel, first, second, keep, rename in cases:
            with self.subTest(what):
                page = "/about_us" if rel == "about_us.html" else "/"
                write(self.server.site, rel, first)
                one = self.get(page)
                self.assertEqual(one.status, 200)
                self.assertEqual(self.get(page).body, one.body)
                self.edit(rel, second, keep_mtime=keep, rename=rename)
                two = self.get(page)
                self.assertEqual(two.status, 200)
                self.assertNotEqual(two.body, one.body)
                if rel == "about_us.html":
                    self.assertTrue(two.text.startswith(second.split(" ")[0]), two.text)
                else:
                    self.assertIn(second, two.text)
        write(self.server.site, "templates/navbar.html", "[navbar]")
        write(self.server.site, "about_us.html", PAGES["about_us.html"])

    def test_many_requests_in_a_row_see_each_version(self):
        for i in range(20):
            text = f"v{i:02d} {{{{.CurrentPage}}}}"  # same size every time
            write(self.server.site, "about_us.html", text)
            self.assertEqual(self.get("/about_us").text, f"v{i:02d} about_us")
        write(self.server.site, "about_us.html", PAGES["about_us.html"])


class MissingSharedFile(unittest.TestCase):
    def test_every_page_fails_and_files_are_still_served(self):
        source = make_site(tempfile.mkdtemp(prefix="zarvo-pages-site-"))
        try:
            with Server(site=source, setup_db=ADD_STAFF) as server:
                staff = f"{COOKIE}={forge_cookie(server.session_key, staff_values(server.session_key))}"
                self.assertEqual(server.get("/").status, 200)
                os.remove(os.path.join(server.site, "templates", "footer.html"))
                for path, cookie in (("/", None), ("/about_us", None),
                                     ("/backend_setting/index.html", None),
                                     ("/backend_setting/main.html", staff)):
                    with self.subTest(path=path):
                        mark = server.log_mark()
                        r = server.get(path, cookie=cookie)
                        self.assertEqual(r.status, 500)
                        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                        self.assertIn(b"templates/footer.html", r.body)
                        message = r.text.rstrip("\n")
                        self.assertIn("Error parsing templates: " + message, server.log_since(mark))
                r = server.get("/backend_setting/css/style.css")
                self.assertEqual((r.status, r.text), (200, PAGES["backend_setting/css/style.css"]))
                r = server.get("/data.json")
                self.assertEqual(r.status, 200)
                # Templates are read for every request: putting the file back heals the site.
                write(server.site, "templates/footer.html", "[footer]")
                self.assertEqual(server.get("/").status, 200)
        finally:
            shutil.rmtree(source, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
