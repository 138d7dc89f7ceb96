"""Several instances behind nginx, as deploy/ sets them up: nginx (the Debian package)
terminates TLS with a certificate made by deploy/make-lan-cert.sh and balances over two
zarvo-web instances on loopback that share one site directory, one database and one
session key. Run on both database backends: the embedded files, and SQL Server through
the TDS test server (one TDS server for both instances).

The nginx configuration is deploy/nginx/zarvo-web.conf itself, with only its ports,
certificate paths and listen addresses replaced, plus one header naming the instance
that answered ($upstream_addr), so the test can tell the instances apart.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
from http.cookiejar import CookieJar

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

import harness  # noqa: E402

SITE_CONFIG = os.path.join(ROOT, "deploy", "nginx", "zarvo-web.conf")
MAKE_CERT = os.path.join(ROOT, "deploy", "make-lan-cert.sh")
UPSTREAM_HEADER = "X-Zarvo-Upstream"


def nginx_binary():
    return shutil.which("nginx") or "/usr/sbin/nginx"


# The first bytes of a JPEG picture: the endpoints store only pictures.
JPEG = b"\xff\xd8\xff\xe0"
# Room for the 24 MiB upload of the stop test.
IMAGE_LIMIT = {"ZARVO_MAX_IMAGE_BYTES": str(64 << 20)}


class SharedInstance(harness.Server):
    """A further instance on the first one's site directory, database and session key.
    Only its temporary-file folder (TMPDIR) and its port are its own."""

    def __init__(self, first):
        super().__init__(backend=first.backend, env=IMAGE_LIMIT)
        self.first = first
        self.site = first.site
        self.dbdir = first.dbdir
        self.session_key = first.session_key
        os.makedirs(self.tmpdir)

    def prepare(self):
        raise AssertionError("a shared instance uses the first instance's site")

    def start_tds(self):
        self.tds_port = self.first.tds_port  # the one database server of both

    def stop_tds(self):
        pass  # the first instance owns it


def replace_once(text, old, new):
    if text.count(old) != 1:
        raise AssertionError(f"deploy/nginx/zarvo-web.conf: expected {old!r} once, found it {text.count(old)} times")
    return text.replace(old, new)


def site_config(http_port, https_port, backends, cert, key):
    """deploy/nginx/zarvo-web.conf on the test's loopback ports and certificate."""
    with open(SITE_CONFIG, encoding="utf-8") as f:
        text = f.read()
    servers = re.findall(r"^( *)server 127\.0\.0\.1:\d+([^;\n]*);$", text, flags=re.M)
    if len(servers) != 2:
        raise AssertionError(f"deploy/nginx/zarvo-web.conf: expected 2 upstream servers, found {len(servers)}")
    indent, params = servers[0]
    text = re.sub(r"^ *server 127\.0\.0\.1:\d+[^;\n]*;\n", "", text, flags=re.M)
    lines = "".join(f"{indent}server 127.0.0.1:{p}{params};\n" for p in backends)
    text = replace_once(text, "upstream zarvo_web {\n", "upstream zarvo_web {\n" + lines)
    text = replace_once(text, "    listen 80;\n", f"    listen 127.0.0.1:{http_port};\n")
    text = replace_once(text, "    listen [::]:80;\n", "")
    text = replace_once(text, "    listen 443 ssl;\n", f"    listen 127.0.0.1:{https_port} ssl;\n")
    text = replace_once(text, "    listen [::]:443 ssl;\n", "")
    text = replace_once(text, "/etc/zarvo-web/tls/server.crt", cert)
    text = replace_once(text, "/etc/zarvo-web/tls/server.key", key)
    # The site's own location (the operator's routes have locations of their own).
    text = replace_once(text, "    location / {\n        proxy_pass http://zarvo_web;\n",
                        "    location / {\n        proxy_pass http://zarvo_web;\n"
                        f"        add_header {UPSTREAM_HEADER} $upstream_addr always;\n")
    return text


def main_config(work):
    tmp = os.path.join(work, "tmp")
    return f"""daemon off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log info;
events {{ worker_connections 256; }}
http {{
    log_format upstream '$request $status $upstream_addr $upstream_status';
    access_log {work}/access.log upstream;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    include {work}/zarvo-web.conf;
}}
"""


def established_on(port):
    """How many established TCP connections have `port` as their local port."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state = fields[1], fields[3]
                    if state == "01" and int(local.rsplit(":", 1)[1], 16) == port:
                        count += 1
        except FileNotFoundError:
            pass
    return count


class ScaleOut:
    """The checks; the classes at the end run them on each backend."""
    backend = None

    # ---- set-up -----------------------------------------------------------
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zarvo-scaleout-")
        os.chmod(cls.work, 0o755)  # nginx's workers do not run as root
        cls.nginx = None
        cls.instances = []
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        tls = os.path.join(cls.work, "tls")
        subprocess.run([MAKE_CERT, tls, "localhost", "127.0.0.1"], check=True, stdout=subprocess.DEVNULL)
        cls.tls_context = ssl.create_default_context(cafile=os.path.join(tls, "ca.crt"))

        first = harness.Server(demo=True, backend=cls.backend, env=IMAGE_LIMIT)
        cls.instances.append(first)
        first.start()
        second = SharedInstance(first)
        cls.instances.append(second)
        second.start()

        cls.http_port = harness.free_port()
        cls.https_port = harness.free_port()
        ngx = os.path.join(cls.work, "nginx")
        os.makedirs(os.path.join(ngx, "tmp"))
        os.chmod(ngx, 0o755)
        with open(os.path.join(ngx, "zarvo-web.conf"), "w", encoding="utf-8") as f:
            f.write(site_config(cls.http_port, cls.https_port, [s.port for s in cls.instances],
                                os.path.join(tls, "server.crt"), os.path.join(tls, "server.key")))
        conf = os.path.join(ngx, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(main_config(ngx))
        # -e: the log nginx writes before it has read the configuration, in the test's folder
        # rather than the system's.
        early_log = ["-e", os.path.join(ngx, "error.log")]
        checked = subprocess.run([nginx_binary(), "-t", "-p", ngx, "-c", conf, *early_log],
                                 capture_output=True, text=True)
        if checked.returncode != 0:
            raise AssertionError("nginx -t refuses the site configuration:\n" + checked.stderr)
        cls.nginx = subprocess.Popen([nginx_binary(), "-p", ngx, "-c", conf, *early_log],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", cls.https_port), timeout=1):
                    break
            except OSError:
                if cls.nginx.poll() is not None or time.time() > deadline:
                    raise RuntimeError("nginx did not start: " + cls.nginx.stderr.read())
                time.sleep(0.05)
        cls.ngx = ngx

    @classmethod
    def tearDownClass(cls):
        if cls.nginx:
            harness.end_process(cls.nginx)
            cls.nginx.stderr.close()
        for s in reversed(cls.instances):  # the first one last: it owns the TDS server
            s.cleanup()
        shutil.rmtree(cls.work, ignore_errors=True)

    # ---- speaking HTTPS through nginx --------------------------------------
    def address(self, instance):
        return f"127.0.0.1:{instance.port}"

    def request(self, method, path, body=None, headers=None, cookie=None):
        return harness.send_request(self.https_port, method, path, body=body, headers=headers, cookie=cookie,
                                    ssl_context=self.tls_context)

    def upstream(self, response):
        """The instance that answered: the last address nginx tried."""
        value = response.header(UPSTREAM_HEADER)
        self.assertIsNotNone(value, response)
        return value.split(",")[-1].strip()

    def login(self):
        """Logs in as a browser would: the cookie jar keeps the Secure cookie only because
        the answer came over HTTPS, and sends it with the redirected request."""
        jar = CookieJar()
        opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=self.tls_context),
                                             urllib.request.HTTPCookieProcessor(jar))
        body = urllib.parse.urlencode({"USER": "demo", "PASS": "demo1234"}).encode()
        with opener.open(f"https://127.0.0.1:{self.https_port}/login", data=body, timeout=60) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(urllib.parse.urlsplit(r.geturl()).path, "/backend_setting/main.html")
            page = r.read().decode("utf-8")
        self.assertIn('href="/logout"', page)  # the back office, not the login form
        cookies = [c for c in jar if c.name == "zarvo-session"]
        self.assertEqual(len(cookies), 1)
        self.assertTrue(cookies[0].secure)
        return f"zarvo-session={cookies[0].value}"

    def save_promotion(self, cookie, name, filename, data):
        body, ctype = harness.multipart_body(
            [("PN_NAME", name), ("PN_DATE", "2026-12-15"), ("PN_TIME", "10:00:00"), ("PN_STATUS", "P"),
             ("PN_STATUSCLOSE", "O")],
            [("PN_IMAGES", filename, data, "image/jpeg")])
        return self.request("POST", "/api/promotion/save", body=body, cookie=cookie,
                            headers={"Content-Type": ctype})

    def stored_names(self, name):
        first = self.instances[0]
        return [row[0] for row in first.sql(
            "SELECT PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_NAME = ? ORDER BY PN_ID", (name,))]

    def upload_path(self, stored):
        return os.path.join(self.instances[0].site, "images", "promotions", stored)

    def assert_saved_whole(self, response, name, data):
        self.assertEqual(response.status, 200, response)
        self.assertEqual(json.loads(response.body), {"message": "บันทึกข้อมูลเสร็จแล้ว 1 รายการ", "success": True})
        stored = self.stored_names(name)
        self.assertEqual(len(stored), 1, stored)
        with open(self.upload_path(stored[0]), "rb") as f:
            self.assertEqual(f.read(), data)
        return stored[0]

    # ---- the checks ---------------------------------------------------------
    def test_1_plain_http_is_sent_to_https(self):
        con = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
        try:
            con.request("GET", "/backend_setting/main.html?x=1", headers={"Host": "zarvo.example.lan"})
            r = con.getresponse()
            r.read()
        finally:
            con.close()
        self.assertEqual(r.status, 301)
        self.assertEqual(r.getheader("Location"), "https://zarvo.example.lan/backend_setting/main.html?x=1")

    def test_1_unknown_path_gets_the_thai_not_found_page(self):
        # The instance answers an unknown path with its short plain text; nginx puts the
        # site's Thai page (itself a 404 from the instance) in its place.
        r = self.request("GET", "/no-such-page-" + os.urandom(4).hex())
        self.assertEqual(r.status, 404, r)
        self.assertTrue(r.header("Content-Type").startswith("text/html"), r)
        self.assertIn("ไม่พบ", r.text)
        self.assertNotIn("nginx", r.text)

    def test_2_list_from_both_instances_agrees(self):
        cookie = self.login()
        name = "โปรโมชันหลายเครื่อง-" + os.urandom(4).hex()
        data = JPEG + os.urandom(200_000)
        stored = self.assert_saved_whole(self.save_promotion(cookie, name, "พร้อมส่ง.jpg", data), name, data)

        pages = {}
        for _ in range(6):
            r = self.request("GET", "/backend_setting/main_promotion.html", cookie=cookie)
            self.assertEqual(r.status, 200, r)  # the session key is the same on both
            self.assertIn(name, r.text)
            # The image's name, as it stands in the page (a URL attribute may encode it).
            self.assertTrue(stored in r.text or urllib.parse.quote(stored) in r.text, stored)
            pages.setdefault(self.upstream(r), []).append(r.text)
        self.assertEqual(set(pages), {self.address(s) for s in self.instances})
        texts = [t for answers in pages.values() for t in answers]
        for text in texts[1:]:
            self.assertEqual(text, texts[0])

        seen = set()
        for _ in range(4):
            r = self.request("GET", "/images/promotions/" + urllib.parse.quote(stored))
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.body, data)
            seen.add(self.upstream(r))
        self.assertEqual(seen, {self.address(s) for s in self.instances})

    def test_3_saves_on_either_instance_land_in_the_one_folder(self):
        cookie = self.login()
        handled = set()
        for i in range(4):
            name = f"บันทึกที่ {i}-" + os.urandom(4).hex()
            data = JPEG + os.urandom(50_000 + i)
            r = self.save_promotion(cookie, name, "image.jpg", data)  # the name phones give every photo
            self.assert_saved_whole(r, name, data)
            handled.add(self.upstream(r))
        self.assertEqual(handled, {self.address(s) for s in self.instances})

    def test_9_sigterm_during_an_upload(self):
        cookie = self.login()
        name = "อัปโหลดระหว่างหยุด-" + os.urandom(4).hex()
        client_name = f"stop-{os.urandom(4).hex()}.jpg"
        data = JPEG + os.urandom(24 << 20)
        body, ctype = harness.multipart_body(
            [("PN_NAME", name), ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
            [("PN_IMAGES", client_name, data, "image/jpeg")])
        head = (f"POST /api/promotion/save HTTP/1.1\r\nHost: 127.0.0.1:{self.https_port}\r\n"
                f"Cookie: {cookie}\r\nContent-Type: {ctype}\r\nContent-Length: {len(body)}\r\n"
                "Connection: close\r\n\r\n").encode()
        raw = socket.create_connection(("127.0.0.1", self.https_port), timeout=60)
        sock = self.tls_context.wrap_socket(raw, server_hostname="127.0.0.1")
        half = len(body) // 2
        try:
            sock.sendall(head + body[:half])
            # nginx streams the body on at once: the instance holding the connection is
            # the one taking the upload.
            deadline = time.time() + 20
            while True:
                taking = [s for s in self.instances if established_on(s.port) > 0]
                if taking or time.time() > deadline:
                    break
                time.sleep(0.02)
            self.assertEqual(len(taking), 1, "exactly one instance takes the upload")
            victim = taking[0]
            survivor = next(s for s in self.instances if s is not victim)
            time.sleep(0.2)
            victim.proc.send_signal(signal.SIGTERM)

            status, reply = None, b""
            try:
                sock.sendall(body[half:])
                answer = http.client.HTTPResponse(sock)
                answer.begin()
                status, reply = answer.status, answer.read()
            except (OSError, http.client.HTTPException) as e:
                status, reply = None, repr(e).encode()
        finally:
            sock.close()
        exit_code = victim.proc.wait(60)

        # Completed or refused, never half-stored: every row has the whole file, and no
        # file under a served name holds less than the whole upload.
        stored = self.stored_names(name)
        completed = status == 200 and json.loads(reply).get("success") is True
        if completed:
            self.assertEqual(len(stored), 1, stored)
        else:
            self.assertEqual(stored, [], f"refused ({status} {reply[:200]!r}) yet a row was inserted")
        folder = os.path.dirname(self.upload_path("x"))
        for f in os.listdir(folder):
            if f.endswith("_" + client_name):
                with open(os.path.join(folder, f), "rb") as fh:
                    self.assertTrue(fh.read() == data, f"{f} holds part of the upload")
        for s in stored:
            with open(self.upload_path(s), "rb") as fh:
                self.assertTrue(fh.read() == data, f"{s} holds part of the upload")

        # The next requests go to the other instance and succeed.
        for _ in range(4):
            r = self.request("GET", "/backend_setting/main_promotion.html", cookie=cookie)
            self.assertEqual(r.status, 200, r)
            self.assertEqual(self.upstream(r), self.address(survivor))
        again = "หลังหยุด-" + os.urandom(4).hex()
        r = self.save_promotion(cookie, again, "after.jpg", JPEG + b"after the stop")
        self.assert_saved_whole(r, again, JPEG + b"after the stop")
        self.assertEqual(self.upstream(r), self.address(survivor))

        # An orderly stop: requests in flight finish, then the process ends with status 0.
        self.assertEqual(exit_code, 0, "the stopped instance's exit status (negative: killed by that signal)"
                                       f"; the upload was {'completed' if completed else 'refused'}")


class EmbeddedDatabase(ScaleOut, unittest.TestCase):
    backend = "sqlite"


class SqlServerDatabase(ScaleOut, unittest.TestCase):
    backend = "tds"


if __name__ == "__main__":
    unittest.main()
