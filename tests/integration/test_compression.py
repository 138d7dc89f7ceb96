"""Compressed replies and caching headers, through the real binary.

Text replies come compressed (Brotli or gzip, as the client's Accept-Encoding allows);
static text files with fresh precompressed siblings (.br, .gz beside them, with the
original's modification time) are answered with the sibling as it is; ranges, small
bodies and pictures go out as they are. Back-office pages and API replies are never
stored by the browser; static files are revalidated; uploaded pictures are kept.
"""
import ctypes
import ctypes.util
import gzip
import os
import unittest

from harness import ServerTest

# The system's Brotli libraries (Debian libbrotli1), for fixtures and for reading replies.
_brotlienc = ctypes.CDLL(ctypes.util.find_library("brotlienc") or "libbrotlienc.so.1")
_brotlidec = ctypes.CDLL(ctypes.util.find_library("brotlidec") or "libbrotlidec.so.1")
_brotlienc.BrotliEncoderCompress.argtypes = [
    ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_size_t, ctypes.c_char_p,
    ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p]
_brotlidec.BrotliDecoderDecompress.argtypes = [
    ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p]


def brotli_compress(data, quality=11):
    size = ctypes.c_size_t(len(data) + 1024)
    out = ctypes.create_string_buffer(size.value)
    if not _brotlienc.BrotliEncoderCompress(quality, 22, 0, len(data), data, ctypes.byref(size), out):
        raise RuntimeError("Brotli encoder failed")
    return out.raw[:size.value]


def brotli_decompress(data, limit=16 << 20):
    size = ctypes.c_size_t(limit)
    out = ctypes.create_string_buffer(limit)
    if _brotlidec.BrotliDecoderDecompress(len(data), data, ctypes.byref(size), out) != 1:
        raise ValueError("not a complete Brotli stream")
    return out.raw[:size.value]


def decode(response):
    coding = response.header("Content-Encoding")
    if coding == "gzip":
        return gzip.decompress(response.body)
    if coding == "br":
        return brotli_decompress(response.body)
    if coding is None:
        return response.body
    raise AssertionError("unexpected Content-Encoding " + coding)


def vary_names(response):
    names = []
    for value in response.header_all("Vary"):
        names += [n.strip().lower() for n in value.split(",") if n.strip()]
    return names


def style_sheet(rows, marker=""):
    return "".join(f".card-{i} {{ margin: {i % 7}px; color: #{i % 4096:03x}; }} /* แถว {i} {marker} */\n"
                   for i in range(rows)).encode("utf-8")


def write(path, data, mtime_ns=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def write_with_siblings(path, data, stamp_ns):
    """The file and its .gz and .br siblings, all with the same modification time (to
    the millisecond, as the site's build script sets it)."""
    write(path, data, stamp_ns)
    sibling_stamp = stamp_ns // 1_000_000 * 1_000_000
    write(path + ".gz", gzip.compress(data, 9, mtime=0), sibling_stamp)
    write(path + ".br", brotli_compress(data), sibling_stamp)


ALL = "gzip, deflate, br"


class Compression(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        site = cls.server.site
        stamp = 1_700_000_000_123_456_789
        cls.plain_css = style_sheet(600)
        write(os.path.join(site, "assets", "css", "plain.css"), cls.plain_css)
        cls.sib_css = style_sheet(800, "sib")
        write_with_siblings(os.path.join(site, "assets", "css", "sib.css"), cls.sib_css, stamp)
        cls.sib_js = b"".join(b"function f%d(a) { return a * %d; }\n" % (i, i) for i in range(700))
        write_with_siblings(os.path.join(site, "backend_setting", "js", "sib.js"), cls.sib_js, stamp)
        # A file edited after its siblings were made: they hold the old text.
        cls.stale_css = style_sheet(700, "new")
        stale = os.path.join(site, "assets", "css", "stale.css")
        write_with_siblings(stale, style_sheet(700, "old"), stamp)
        write(stale, cls.stale_css, stamp + 10_000_000_000)
        write(os.path.join(site, "assets", "css", "tiny.css"), b"body { margin: 0; }\n")
        cls.picture = bytes(range(256)) * 40
        write(os.path.join(site, "images", "promotions", "p.png"), b"\x89PNG\r\n\x1a\n" + cls.picture)
        write(os.path.join(site, "assets", "fonts", "f.woff2"), b"wOF2" + cls.picture)

    def get(self, path, encoding=None, method="GET", cookie=None, **headers):
        if encoding is not None:
            headers["Accept-Encoding"] = encoding
        return self.server.request(method, path, headers=headers, cookie=cookie)

    def assert_framing(self, r):
        if r.header("Content-Length") is not None:
            self.assertEqual(int(r.header("Content-Length")), len(r.body))

    # ---- dynamic replies and files without siblings are compressed as sent -----------

    def test_each_coding_decodes_to_the_identity_reply(self):
        cookie = self.server.login()
        cases = [
            ("/", None),                                          # rendered public page
            ("/backend_setting/main_motorcycle_fuel.html", cookie),  # page longer than the send buffer
            ("/assets/css/plain.css", None),                      # static file, no sibling
            ("/api/branches?pr_code=40", None),                   # JSON
        ]
        for path, cookie_value in cases:
            with self.subTest(path=path):
                identity = self.get(path, cookie=cookie_value)
                self.assertEqual(identity.status, 200)
                self.assertIsNone(identity.header("Content-Encoding"))
                for accept, want in (("gzip", "gzip"), ("br", "br"), (ALL, "br"), ("br;q=0, gzip", "gzip")):
                    r = self.get(path, accept, cookie=cookie_value)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("Content-Encoding"), want, accept)
                    self.assertEqual(r.header("Content-Type"), identity.header("Content-Type"))
                    self.assertIn("accept-encoding", vary_names(r))
                    self.assert_framing(r)
                    self.assertEqual(decode(r), identity.body, accept)
                    self.assertLess(len(r.body), len(identity.body))
                self.assertIn("accept-encoding", vary_names(identity))

    def test_long_page_is_streamed_compressed(self):
        cookie = self.server.login()
        path = "/backend_setting/main_motorcycle_fuel.html"
        identity = self.get(path, cookie=cookie)
        self.assertGreater(len(identity.body), 64 * 1024, "the page must outgrow the send buffer")
        r = self.get(path, "gzip", cookie=cookie)
        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
        self.assertIsNone(r.header("Content-Length"))
        self.assertEqual(gzip.decompress(r.body), identity.body)

    def test_refused_and_unknown_codings_get_identity(self):
        for accept in ("gzip;q=0, br;q=0", "identity;q=0", "*;q=0", "deflate", "", "@@, ;;"):
            with self.subTest(accept=accept):
                r = self.get("/assets/css/plain.css", accept)
                self.assertIsNone(r.header("Content-Encoding"))
                self.assertEqual(r.body, self.plain_css)
                self.assertIn("accept-encoding", vary_names(r))

    def test_small_bodies_pictures_and_fonts_go_as_they_are(self):
        for path in ("/assets/css/tiny.css", "/images/promotions/p.png", "/assets/fonts/f.woff2"):
            with self.subTest(path=path):
                r = self.get(path, ALL)
                self.assertEqual(r.status, 200)
                self.assertIsNone(r.header("Content-Encoding"))
                self.assertEqual(r.header("Content-Length"), str(len(r.body)))
        r = self.get("/images/promotions/p.png", ALL)
        self.assertNotIn("accept-encoding", vary_names(r))

    def test_head_announces_what_get_sends(self):
        cookie = self.server.login()
        for path, accept in (("/", "gzip"), ("/assets/css/plain.css", "br"), ("/assets/css/sib.css", "br"),
                             ("/assets/css/sib.css", "gzip"), ("/backend_setting/js/sib.js", ALL)):
            with self.subTest(path=path, accept=accept):
                got = self.get(path, accept, cookie=cookie)
                head = self.get(path, accept, method="HEAD", cookie=cookie)
                self.assertEqual(head.status, 200)
                self.assertEqual(head.body, b"")
                for name in ("Content-Encoding", "Content-Type", "Vary", "ETag", "Cache-Control"):
                    self.assertEqual(head.header(name), got.header(name), name)
                if head.header("Content-Length") is not None:
                    self.assertEqual(head.header("Content-Length"), got.header("Content-Length"))

    # ---- precompressed siblings ------------------------------------------------------

    def test_fresh_sibling_is_sent_as_it_is(self):
        site = self.server.site
        for path, identity, fname in (("/assets/css/sib.css", self.sib_css, "assets/css/sib.css"),
                                      ("/backend_setting/js/sib.js", self.sib_js, "backend_setting/js/sib.js")):
            plain = self.get(path)
            self.assertEqual(plain.body, identity)
            self.assertIsNone(plain.header("Content-Encoding"))
            for accept, coding, suffix in (("gzip", "gzip", ".gz"), (ALL, "br", ".br"),
                                           ("gzip;q=0.9, br;q=0.5", "gzip", ".gz")):
                with self.subTest(path=path, accept=accept):
                    with open(os.path.join(site, fname + suffix), "rb") as f:
                        sibling = f.read()
                    r = self.get(path, accept)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("Content-Encoding"), coding)
                    self.assertEqual(r.body, sibling)  # the file's bytes, not compressed again
                    self.assertEqual(r.header("Content-Length"), str(len(sibling)))
                    self.assertEqual(decode(r), identity)
                    self.assertEqual(r.header("Content-Type"), plain.header("Content-Type"))
                    self.assertEqual(r.header("Last-Modified"), plain.header("Last-Modified"))
                    self.assertNotEqual(r.header("ETag"), plain.header("ETag"))
                    self.assertIn("accept-encoding", vary_names(r))
                    self.assertIn("accept-encoding", vary_names(plain))

    def test_stale_sibling_is_not_sent(self):
        for accept in ("gzip", "br"):
            with self.subTest(accept=accept):
                r = self.get("/assets/css/stale.css", accept)
                self.assertEqual(r.header("Content-Encoding"), accept)
                self.assertEqual(decode(r), self.stale_css)

    def test_conditional_request_per_representation(self):
        for accept in ("gzip", "br", None):
            with self.subTest(accept=accept):
                first = self.get("/assets/css/sib.css", accept)
                tag = first.header("ETag")
                again = self.get("/assets/css/sib.css", accept, **{"If-None-Match": tag})
                self.assertEqual(again.status, 304)
                self.assertEqual(again.body, b"")
                self.assertEqual(again.header("ETag"), tag)
                self.assertIn("accept-encoding", vary_names(again))
        # The Brotli reply's tag does not stand for the gzip one.
        br_tag = self.get("/assets/css/sib.css", "br").header("ETag")
        r = self.get("/assets/css/sib.css", "gzip", **{"If-None-Match": br_tag})
        self.assertEqual(r.status, 200)
        # A reply compressed as it is sent is revalidated through its weak tag.
        compressed = self.get("/assets/css/plain.css", "gzip")
        self.assertTrue(compressed.header("ETag").startswith("W/"))
        r = self.get("/assets/css/plain.css", "gzip", **{"If-None-Match": compressed.header("ETag")})
        self.assertEqual(r.status, 304)

    # ---- ranges count identity bytes -------------------------------------------------

    def test_range_gets_identity_bytes(self):
        for path, identity in (("/assets/css/sib.css", self.sib_css), ("/assets/css/plain.css", self.plain_css),
                               ("/backend_setting/js/sib.js", self.sib_js)):
            with self.subTest(path=path):
                r = self.get(path, ALL, Range="bytes=100-1099")
                self.assertEqual(r.status, 206)
                self.assertIsNone(r.header("Content-Encoding"))
                self.assertEqual(r.header("Content-Range"), f"bytes 100-1099/{len(identity)}")
                self.assertEqual(r.body, identity[100:1100])
                # A range tied to a compressed reply's tag is not served from another form.
                tag = self.get(path, "br").header("ETag")
                r = self.get(path, ALL, Range="bytes=0-9", **{"If-Range": tag})
                self.assertEqual(r.status, 200)
                self.assertIsNone(r.header("Content-Encoding"))
                self.assertEqual(r.body, identity)


class CachingHeaders(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        site = cls.server.site
        write(os.path.join(site, "assets", "css", "x.css"), style_sheet(100))
        write(os.path.join(site, "images", "promotions", "x.jpg"), b"\xff\xd8\xff\xe0" + b"\0" * 60)
        write(os.path.join(site, "backend_setting", "js", "x.js"), b"var x = 1;\n")

    def cache_control(self, r):
        return r.header("Cache-Control")

    def test_static_files_are_revalidated(self):
        for path in ("/assets/css/x.css", "/backend_setting/js/x.js"):
            with self.subTest(path=path):
                r = self.server.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(self.cache_control(r), "no-cache")
                again = self.server.get(path, headers={"If-None-Match": r.header("ETag")})
                self.assertEqual(again.status, 304)
                self.assertEqual(self.cache_control(again), "no-cache")

    def test_uploaded_pictures_are_kept(self):
        r = self.server.get("/images/promotions/x.jpg")
        self.assertEqual(r.status, 200)
        self.assertIn("max-age=31536000", self.cache_control(r))
        # What is not a picture file is not kept: a missing name may be uploaded later.
        r = self.server.get("/images/promotions/missing.jpg")
        self.assertEqual(r.status, 404)
        self.assertIsNone(self.cache_control(r))

    def test_back_office_pages_are_never_stored(self):
        cookie = self.server.login()
        for path in ("/backend_setting/main_motorcycle_fuel.html", "/backend_setting/main_promotion.html",
                     "/backend_setting/main_news.html", "/backend_setting/index.html"):
            with self.subTest(path=path):
                r = self.server.get(path, cookie=cookie)
                self.assertEqual(r.status, 200)
                self.assertEqual(self.cache_control(r), "no-store")
        # Without a session: the redirect to the login page is not stored either.
        r = self.server.get("/backend_setting/main_motorcycle_fuel.html")
        self.assertEqual(r.status, 303)
        self.assertEqual(self.cache_control(r), "no-store")

    def test_api_replies_are_never_stored(self):
        cookie = self.server.login()
        cases = [
            ("GET", "/api/branches?pr_code=40", None, None),
            ("GET", "/api/branches", None, None),  # 400
            ("POST", "/login", "USER=demo&PASS=wrong", None),
            ("POST", "/login", "USER=demo&PASS=demo1234", None),
            ("GET", "/logout", None, cookie),
            ("POST", "/api/promotion/toggle-status", "{}", None),   # refused: no session
            ("POST", "/api/promotion/toggle-status", "{}", cookie),  # refused: no id
            ("POST", "/api/promotion/delete", "not json", cookie),
            ("POST", "/api/news/save", "", None),
        ]
        for method, path, body, cookie_value in cases:
            with self.subTest(method=method, path=path, body=body, cookie=bool(cookie_value)):
                headers = {"Content-Type": "application/x-www-form-urlencoded"} if path == "/login" else {}
                r = self.server.request(method, path, body=body, headers=headers, cookie=cookie_value)
                self.assertEqual(self.cache_control(r), "no-store", r)

    def test_nothing_is_marked_immutable_but_uploads(self):
        for path in ("/assets/css/x.css", "/backend_setting/js/x.js", "/", "/backend_setting/index.html"):
            r = self.server.get(path)
            self.assertNotIn("immutable", self.cache_control(r) or "", path)


if __name__ == "__main__":
    unittest.main()
