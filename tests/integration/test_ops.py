"""What the operator meets: the access log, health and readiness, the numbers at
/-/metrics, the service manager's notifications, backups with restore, and the stored
pictures no row names."""
import datetime
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (BACKEND, BINARY, ROOT, Server, run_tool, multipart_body, parse_combined, parse_json, parse_metrics,
                     read_lines, wait_for_lines)

JPEG = b"\xff\xd8\xff\xe0"  # the first bytes of a JPEG picture: only pictures are stored
STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

class AccessLog(unittest.TestCase):
    """Each request kind once, its line read back field by field, in both forms."""

    def run_requests(self, server, log_path):
        cookie = server.login()
        self.assertEqual(len(wait_for_lines(log_path, 1)), 1)  # the login's line is out
        agent = 'Tester/1.0 (quote " and backslash \\) ไทย'
        # The site's own page: staff writes are refused from other origins.
        referrer = f"http://127.0.0.1:{server.port}/backend_setting/main_promotion.html?a=1&b=%E0%B9%84"
        cases = []

        def ask(method, path, expect_status, user=None, **kw):
            before = len(read_lines(log_path))
            headers = dict(kw.pop("headers", {}))
            # A header value that is not Latin-1 goes out as its UTF-8 bytes.
            headers.update({"User-Agent": agent.encode("utf-8"), "Referer": referrer})
            start = datetime.datetime.now(datetime.timezone.utc)
            r = server.request(method, path, headers=headers, **kw)
            self.assertEqual(r.status, expect_status, path)
            lines = wait_for_lines(log_path, before + 1)
            self.assertEqual(len(lines), before + 1, path)
            cases.append((lines[-1], method, path, r, user, start))

        ask("GET", "/index.html", 200)                               # a page
        ask("GET", "/assets/css/site.css", 200)                      # a file
        ask("GET", "/no-such-page.html", 404)                        # not found
        ask("GET", "/backend_setting/main_promotion.html", 303)      # guarded: a visitor is sent away
        body, ctype = multipart_body(
            [("PN_NAME", "บันทึก"), ("PN_DATE", "2025-04-13"), ("PN_TIME", "09:30"),
             ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
            [("PN_IMAGES", "log.jpg", b"\xff\xd8\xff log picture", "image/jpeg")])
        ask("POST", "/api/promotion/save?from=log", 200, user="demo", body=body,
            headers={"Content-Type": ctype}, cookie=cookie)             # an upload by a staff member
        ask("GET", "/backend_setting/main_promotion.html", 200, user="demo", cookie=cookie)
        return cases, agent, referrer

    def check(self, fmt):
        with tempfile.TemporaryDirectory() as tmp:
            log_path = os.path.join(tmp, "access.log")
            env = {"ZARVO_ACCESS_LOG": log_path}
            if fmt:
                env["ZARVO_ACCESS_LOG_FORMAT"] = fmt
            with Server(env=env) as server:
                cases, agent, referrer = self.run_requests(server, log_path)
                parse = parse_json if fmt == "json" else parse_combined
                for line, method, path, r, user, start in cases:
                    with self.subTest(fmt=fmt, path=path, method=method):
                        e = parse(line)
                        self.assertEqual(e["client"], "127.0.0.1")
                        self.assertEqual((e["method"], e["target"], e["protocol"]), (method, path, "HTTP/1.1"))
                        self.assertEqual(e["status"], r.status)
                        self.assertEqual(e["bytes"], len(r.body))
                        self.assertEqual(e["referrer"], referrer)
                        self.assertEqual(e["user_agent"], agent)
                        self.assertEqual(e["user"], user)
                        self.assertGreaterEqual(e["duration_ms"], 0)
                        self.assertLess(e["duration_ms"], 30000)
                        self.assertLess(abs((e["time"] - start).total_seconds()), 5)
                # The access log stays out of standard error, whose lines keep their form.
                for line in server.log.splitlines():
                    self.assertRegex(line, STAMP)

    def test_combined_lines(self):
        self.check(None)

    def test_json_lines(self):
        self.check("json")

    def test_stderr_destination_keeps_lines_whole(self):
        with Server(env={"ZARVO_ACCESS_LOG": "stderr"}) as server:
            threads = [threading.Thread(target=lambda: [server.get("/index.html") for _ in range(10)])
                       for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            deadline = time.time() + 5
            while time.time() < deadline and server.log.count('"GET /index.html HTTP/1.1" 200') < 40:
                time.sleep(0.05)
            access = [l for l in server.log.splitlines() if not STAMP.match(l)]
            self.assertEqual(len(access), 40)
            for line in access:
                self.assertEqual(parse_combined(line)["target"], "/index.html")

    def test_sigusr1_reopens_the_file_after_rotation(self):
        with tempfile.TemporaryDirectory() as tmp:
            log_path = os.path.join(tmp, "access.log")
            with Server(env={"ZARVO_ACCESS_LOG": log_path}) as server:
                server.get("/index.html?before")
                self.assertEqual(len(wait_for_lines(log_path, 1)), 1)
                os.rename(log_path, log_path + ".1")
                server.proc.send_signal(signal.SIGUSR1)
                deadline = time.time() + 5
                while not os.path.exists(log_path) and time.time() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(log_path), "the log was not opened again")
                server.get("/index.html?after")
                new = wait_for_lines(log_path, 1)
                self.assertEqual([parse_combined(l)["target"] for l in new], ["/index.html?after"])
                self.assertEqual([parse_combined(l)["target"] for l in read_lines(log_path + ".1")],
                                 ["/index.html?before"])
                self.assertIsNone(server.proc.poll())

    def test_unwritable_log_stops_the_start_with_a_clear_line(self):
        server = Server(env={"ZARVO_ACCESS_LOG": "/nonexistent-dir/access.log"})
        try:
            server.start(wait=False)
            self.assertEqual(server.wait_exit(), 1)
            server.release_output()
            self.assertRegex(server.log, STAMP.pattern + r"Invalid access log setting: cannot open /nonexistent-dir/access.log")
        finally:
            server.cleanup()

    def test_sigusr1_without_access_log_does_nothing(self):
        with Server() as server:
            server.proc.send_signal(signal.SIGUSR1)
            time.sleep(0.3)
            self.assertIsNone(server.proc.poll())
            self.assertEqual(server.get("/-/health").status, 200)


def non_loopback_address():
    """An address of this machine that is not loopback, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))  # no packet is sent
            address = s.getsockname()[0]
        return None if address.startswith("127.") else address
    except OSError:
        return None


class Health(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_health_ready_and_other_paths(self):
        for path, status, body in (("/-/health", 200, b"ok\n"), ("/-/ready", 200, b"ready\n"),
                                   ("/-/nothing", 404, b"404 page not found\n"),
                                   ("/-/health/", 404, b"404 page not found\n")):
            with self.subTest(path=path):
                r = self.server.get(path)
                self.assertEqual((r.status, r.body), (status, body))
                self.assertEqual(r.header("Cache-Control"), "no-store")
        r = self.server.request("HEAD", "/-/health")
        self.assertEqual(r.status, 200)
        r = self.server.request("POST", "/-/ready", body="x")
        self.assertEqual((r.status, r.header("Allow")), (405, "GET, HEAD"))

    def test_only_local_peers_by_default(self):
        import http.client
        address = non_loopback_address()
        if address is None:
            self.skipTest("no address but loopback on this machine")
        for access, expect in ((None, 404), ("any", 200)):
            # Every interface, reached through the machine's own outside address: the
            # peer is then not loopback.
            server = Server(env={"ZARVO_LISTEN": ":{port}", "ZARVO_OPS_ACCESS": access})
            try:
                server.start()
                port = server.port
                try:
                    socket.create_connection((address, port), timeout=5).close()
                except OSError as e:
                    # The server listens on every interface and answers on loopback, so
                    # this is the machine's network (a sandbox, a firewall), not the server.
                    self.skipTest(f"{address} does not reach this machine's own port: {e}")

                def status_of(path):
                    con = http.client.HTTPConnection(address, port, timeout=10)
                    try:
                        con.request("GET", path)
                        r = con.getresponse()
                        r.read()
                        return r.status
                    except OSError as e:
                        self.fail(f"GET {path} from {address}: {e}; server log:\n{server.log[-4000:]}")
                    finally:
                        con.close()

                for path in ("/-/health", "/-/ready", "/-/metrics"):
                    self.assertEqual(status_of(path), expect, (access, path))
                # The site itself answers everyone.
                self.assertEqual(status_of("/index.html"), 200)
            finally:
                server.cleanup()


@unittest.skipUnless(BACKEND == "tds", "readiness against a database that goes away needs the TDS test server")
class ReadinessWithDatabaseDown(unittest.TestCase):
    def test_ready_follows_the_database(self):
        with Server() as server:
            self.assertEqual(server.get("/-/ready").status, 200)
            port = server.tds_port
            server.stop_tds()
            started = time.time()
            r = server.get("/-/ready")
            self.assertEqual((r.status, r.body), (503, b"database not answering\n"))
            self.assertLess(time.time() - started, 10)
            self.assertEqual(server.get("/-/health").status, 200)  # the process still serves
            server.start_tds(port)
            deadline = time.time() + 20
            status = None
            while time.time() < deadline:
                status = server.get("/-/ready").status
                if status == 200:
                    break
                time.sleep(0.2)
            self.assertEqual(status, 200)


class Metrics(unittest.TestCase):
    def test_text_parses_and_moves_with_requests(self):
        with Server() as server:
            r = server.get("/-/metrics")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
            before, types = parse_metrics(r.text)
            self.assertTrue(r.text.endswith("\n"))
            for name, kind in (("zarvo_http_requests_total", "counter"),
                               ("zarvo_http_request_duration_seconds", "histogram"),
                               ("zarvo_http_response_bytes_total", "counter"),
                               ("zarvo_http_open_connections", "gauge"),
                               ("zarvo_workers_busy", "gauge"), ("zarvo_workers_queued", "gauge"),
                               ("zarvo_db_connections_in_use", "gauge"), ("zarvo_db_connections_idle", "gauge"),
                               ("zarvo_db_waits_total", "counter"), ("zarvo_db_failures_total", "counter"),
                               ("zarvo_uploads_stored_total", "counter"), ("zarvo_upload_bytes_total", "counter"),
                               ("zarvo_login_failures_total", "counter"), ("zarvo_login_refused_total", "counter"),
                               ("zarvo_login_throttled_clients", "gauge")):
                self.assertEqual(types.get(name), kind, name)

            cookie = server.login()
            self.assertEqual(server.post_form("/login", {"USER": "demo", "PASS": "wrong"}).status, 303)
            sizes = 0
            for _ in range(3):
                sizes += len(server.get("/index.html").body)
            server.get("/no-such-page.html")
            body, ctype = multipart_body([("PN_NAME", "m"), ("PN_DATE", "2025-01-01"), ("PN_TIME", "10:00"),
                                          ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
                                         [("PN_IMAGES", "a.jpg", JPEG + b"x" * 996, "image/jpeg"),
                                          ("PN_IMAGES", "b.jpg", JPEG + b"y" * 496, "image/jpeg")])
            self.assertEqual(server.request("POST", "/api/promotion/save", body=body,
                                            headers={"Content-Type": ctype}, cookie=cookie).status, 200)
            after, _ = parse_metrics(server.get("/-/metrics").text)

            def delta(name, **labels):
                key = (name, tuple(sorted(labels.items())))
                return after.get(key, 0) - before.get(key, 0)

            self.assertEqual(delta("zarvo_http_requests_total", group="pages", status="2xx"), 3)
            self.assertEqual(delta("zarvo_http_requests_total", group="pages", status="4xx"), 1)
            self.assertEqual(delta("zarvo_http_requests_total", group="auth", status="3xx"), 2)
            self.assertEqual(delta("zarvo_login_failures_total"), 1)
            self.assertEqual(delta("zarvo_http_requests_total", group="api", status="2xx"), 1)
            # The first text counted itself after it was made; this one counts that one.
            self.assertEqual(delta("zarvo_http_requests_total", group="ops", status="2xx"), 1)
            self.assertGreaterEqual(delta("zarvo_http_response_bytes_total"), sizes)
            self.assertEqual(delta("zarvo_uploads_stored_total"), 2)
            self.assertEqual(delta("zarvo_upload_bytes_total"), 1500)
            self.assertEqual(delta("zarvo_http_request_duration_seconds_count"), 8)
            buckets = sorted(((float(dict(k[1])["le"]), v) for k, v in after.items()
                              if k[0] == "zarvo_http_request_duration_seconds_bucket"))
            self.assertEqual(buckets[-1][0], float("inf"))
            self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
            self.assertEqual(buckets[-1][1], after[("zarvo_http_request_duration_seconds_count", ())])
            self.assertGreaterEqual(after[("zarvo_http_open_connections", ())], 1)


class ServiceManager(unittest.TestCase):
    """Type=notify: the server speaks to the socket named by NOTIFY_SOCKET."""

    def test_ready_watchdog_and_stopping(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "notify")
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.bind(path)
            sock.settimeout(0.2)
            messages = []
            server = Server(env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "1000000"})
            try:
                server.start(wait=False)
                deadline = time.time() + 30
                while time.time() < deadline and not any("READY=1" in m for _, m in messages):
                    try:
                        messages.append((time.time(), sock.recv(4096).decode()))
                    except socket.timeout:
                        pass
                self.assertTrue(any("READY=1" in m for _, m in messages), messages)
                # Ready means listening: a connection is taken at once.
                with socket.create_connection(("127.0.0.1", server.port), timeout=2):
                    pass
                end = time.time() + 2.5
                while time.time() < end:
                    try:
                        messages.append((time.time(), sock.recv(4096).decode()))
                    except socket.timeout:
                        pass
                feeds = [t for t, m in messages if "WATCHDOG=1" in m]
                self.assertGreaterEqual(len(feeds), 3, messages)
                server.proc.send_signal(signal.SIGTERM)
                end = time.time() + 10
                while time.time() < end and not any("STOPPING=1" in m for _, m in messages):
                    try:
                        messages.append((time.time(), sock.recv(4096).decode()))
                    except socket.timeout:
                        pass
                self.assertTrue(any("STOPPING=1" in m for _, m in messages), messages)
                self.assertEqual(server.wait_exit(), 0)
            finally:
                server.cleanup()
                sock.close()

    def test_without_notify_socket_nothing_changes(self):
        with Server(env={"NOTIFY_SOCKET": None, "WATCHDOG_USEC": None}) as server:
            self.assertEqual(server.get("/-/health").status, 200)


def picture_urls(html):
    return sorted(set(re.findall(r'/images/(?:promotions|news)/[^"\' )>]+', html)))


def old(path, days=2):
    t = time.time() - days * 86400
    os.utime(path, (t, t))


class BackupRestore(unittest.TestCase):
    def test_backup_under_writes_then_restore_into_an_empty_site(self):
        with tempfile.TemporaryDirectory() as backups:
            server = Server(backend="sqlite")  # the embedded databases are what is copied
            self.addCleanup(server.cleanup)
            server.prepare()
            # The demo rows' pictures, as scripts/demo.sh puts them beside the uploads.
            for kind in ("promotions", "news"):
                shutil.copytree(os.path.join(ROOT, "sql", "demo", "images", kind),
                                os.path.join(server.site, "images", kind), dirs_exist_ok=True)
            server.start()
            cookie = server.login()
            # A few pictures stored before, then a writer keeps saving while the backup runs.
            stop = threading.Event()
            saved = []

            def save(i):
                body, ctype = multipart_body(
                    [("PN_NAME", f"โปร {i}"), ("PN_DATE", "2025-04-13"), ("PN_TIME", "09:30"),
                     ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
                    [("PN_IMAGES", f"p{i}.jpg", JPEG + os.urandom(2000), "image/jpeg")])
                r = server.request("POST", "/api/promotion/save", body=body,
                                   headers={"Content-Type": ctype}, cookie=cookie)
                self.assertEqual(r.status, 200)
                saved.append(i)

            for i in range(5):
                save(i)

            def writer():
                i = 100
                while not stop.is_set():
                    save(i)
                    i += 1
                    time.sleep(0.02)

            t = threading.Thread(target=writer)
            t.start()
            try:
                time.sleep(0.3)
                first = run_tool(server, "backup", backups)
            finally:
                stop.set()
                t.join()
            self.assertEqual(first.returncode, 0, first.stderr)
            gens = sorted(g for g in os.listdir(backups) if not g.startswith("."))
            self.assertEqual(len(gens), 1)
            gen1 = os.path.join(backups, gens[0])
            self.assertGreater(len(saved), 5)
            # Every row of the copied database has its pictures in the copy.
            con = sqlite3.connect(os.path.join(gen1, "CONFIG.sqlite"))
            rows = con.execute("SELECT PN_IMG_1, PN_IMG_2, PN_IMG_3, PN_IMG_4, PN_TYPE FROM NEWQZT_PROMOTION_NEWS").fetchall()
            con.close()
            self.assertGreater(len(rows), 5)
            for row in rows:
                for name in row[:4]:
                    if name:
                        self.assertTrue(os.path.exists(os.path.join(gen1, "images", "promotions", name))
                                        or os.path.exists(os.path.join(gen1, "images", "news", name)), name)

            # A second generation links what did not change.
            time.sleep(1.1)  # generations are named by the second
            second = run_tool(server, "backup", backups, "--keep", "2")
            self.assertEqual(second.returncode, 0, second.stderr)
            gens = sorted(g for g in os.listdir(backups) if not g.startswith("."))
            self.assertEqual(len(gens), 2)
            gen2 = os.path.join(backups, gens[1])
            pictures = sorted(os.path.relpath(os.path.join(d, f), gen1)
                              for d, _, fs in os.walk(os.path.join(gen1, "images")) for f in fs)
            self.assertGreater(len(pictures), 5)
            for name in pictures:
                a = os.stat(os.path.join(gen1, name))
                b = os.stat(os.path.join(gen2, name))
                self.assertEqual(a.st_ino, b.st_ino, name)
            self.assertRegex(second.stdout, rf"backup: \d+ pictures, {len(pictures)} linked to the previous generation")

            # A third generation with --keep 2 leaves the two newest.
            time.sleep(1.1)
            third = run_tool(server, "backup", backups, "--keep", "2")
            self.assertEqual(third.returncode, 0, third.stderr)
            self.assertEqual(sorted(g for g in os.listdir(backups) if not g.startswith(".")), gens[1:] + [
                sorted(g for g in os.listdir(backups) if not g.startswith("."))[-1]])

            # Restore the newest into an empty site, and both servers show the same items.
            target = Server(backend="sqlite")
            try:
                target.prepare()
                for name in os.listdir(target.dbdir):
                    os.remove(os.path.join(target.dbdir, name))
                restore = run_tool(target, "restore", backups)
                self.assertEqual(restore.returncode, 0, restore.stderr)
                # A second restore refuses: the site is no longer empty, and nothing changes.
                again = run_tool(target, "restore", backups)
                self.assertEqual(again.returncode, 1)
                self.assertIn("restore only into a site without", again.stderr)
                target.start()
                other = target.login()
                for page in ("/backend_setting/main_promotion.html", "/backend_setting/main_news.html", "/index.html"):
                    a = server.get(page, cookie=cookie)
                    b = target.get(page, cookie=other)
                    self.assertEqual((a.status, b.status), (200, 200))
                    self.assertEqual(picture_urls(a.text), picture_urls(b.text), page)
                    self.assertEqual(re.findall(r"โปร \d+", a.text), re.findall(r"โปร \d+", b.text), page)
                rows = target.sql("SELECT PN_IMG_1, PN_IMG_2, PN_IMG_3, PN_IMG_4 FROM CONFIG.NEWQZT_PROMOTION_NEWS")
                for row in rows:
                    for name in row:
                        if name:
                            self.assertTrue(target.get("/images/promotions/" + name).status == 200
                                            or target.get("/images/news/" + name).status == 200, name)
            finally:
                target.cleanup()

    def test_backup_refuses_a_missing_database_and_leaves_no_generation(self):
        with tempfile.TemporaryDirectory() as backups:
            server = Server(backend="sqlite")
            try:
                server.prepare()
                os.remove(os.path.join(server.dbdir, "ZARVODB.sqlite"))
                r = run_tool(server, "backup", backups)
                self.assertEqual(r.returncode, 1)
                self.assertIn("ZARVODB.sqlite", r.stderr)
                self.assertEqual(os.listdir(backups), [])
                self.assertFalse(os.path.exists(os.path.join(server.dbdir, "ZARVODB.sqlite")))
            finally:
                server.cleanup()


@unittest.skipUnless(BACKEND == "tds", "the SQL Server backend needs the TDS test server")
class BackupBesideSqlServer(unittest.TestCase):
    def test_uploads_only_and_the_database_left_to_sql_server(self):
        with tempfile.TemporaryDirectory() as backups, Server() as server:
            cookie = server.login()
            body, ctype = multipart_body([("PN_NAME", "s"), ("PN_DATE", "2025-01-01"), ("PN_TIME", "10:00"),
                                          ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
                                         [("PN_IMAGES", "s.jpg", JPEG + b"sql server picture", "image/jpeg")])
            self.assertEqual(server.request("POST", "/api/promotion/save", body=body,
                                            headers={"Content-Type": ctype}, cookie=cookie).status, 200)
            name = server.sql("SELECT PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID DESC LIMIT 1")[0][0]
            r = run_tool(server, "backup", backups)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("the database is on SQL Server: back it up with SQL Server's own backups", r.stdout)
            (gen,) = os.listdir(backups)
            self.assertEqual(sorted(os.listdir(os.path.join(backups, gen))), ["MANIFEST", "images"])
            with open(os.path.join(backups, gen, "images", "promotions", name), "rb") as f:
                self.assertEqual(f.read(), JPEG + b"sql server picture")


class Orphans(unittest.TestCase):
    def test_listed_exactly_and_archived_without_touching_named_pictures(self):
        with tempfile.TemporaryDirectory() as outside, Server() as server:
            promos = os.path.join(server.site, "images", "promotions")
            news = os.path.join(server.site, "images", "news")
            os.makedirs(os.path.join(promos, "sized"), exist_ok=True)
            os.makedirs(news, exist_ok=True)
            server.sql("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_IMG_1, PN_STATUS) VALUES ('x', 'named.jpg', 'P')")
            server.sql("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_IMG_1, PN_IMG_2, PN_IMG_3, PN_IMG_4, PN_STATUS)"
                       " VALUES ('n', 'news_1_0_a.jpg', '', 'news_1_2_c.jpg', NULL, 'P')")
            files = {
                # path: (old?, expected orphan?)
                "images/promotions/named.jpg": (True, False),
                "images/promotions/gone.jpg": (True, True),
                "images/promotions/young.jpg": (False, False),
                "images/promotions/.upload-0123456789abcdef-1": (True, True),
                "images/promotions/.upload-fedcba9876543210-2": (False, False),
                "images/promotions/sized/named.jpg.640.webp": (True, False),
                "images/promotions/sized/gone.jpg.640.webp": (True, True),
                "images/promotions/sized/gone.jpg.320.jpg": (True, True),
                "images/promotions/sized/young.jpg.320.jpg": (False, False),
                "images/news/news_1_0_a.jpg": (True, False),
                "images/news/news_1_2_c.jpg": (True, False),
                "images/news/news_9_0_old.jpg": (True, True),
                "images/news/name with space.jpg": (True, True),
            }
            for rel, (is_old, _) in files.items():
                path = os.path.join(server.site, rel)
                with open(path, "wb") as f:
                    f.write(rel.encode() * 3)
                if is_old:
                    old(path)
            expected = sorted(rel for rel, (_, orphan) in files.items() if orphan)

            r = run_tool(server, "images", "--orphans")
            self.assertEqual(r.returncode, 0, r.stderr)
            listed = [line.split("\t") for line in r.stdout.splitlines()]
            self.assertEqual(sorted(l[0] for l in listed), expected)
            for l in listed:
                self.assertEqual(int(l[1]), len(l[0].encode()) * 3)
            self.assertIn(f"images: {len(expected)} file(s)", r.stderr)
            for rel in files:  # listing moves nothing
                self.assertTrue(os.path.exists(os.path.join(server.site, rel)), rel)

            # An archive inside the served tree is refused.
            inside = run_tool(server, "images", "--orphans", "--archive", os.path.join(server.site, "images", "old"))
            self.assertEqual(inside.returncode, 1)
            self.assertIn("must lie outside the site folder", inside.stderr)

            archive = os.path.join(outside, "archive")
            r = run_tool(server, "images", "--orphans", "--archive", archive)
            self.assertEqual(r.returncode, 0, r.stderr)
            for rel, (_, orphan) in files.items():
                here = os.path.join(server.site, rel)
                there = os.path.join(archive, rel)
                self.assertEqual(os.path.exists(here), not orphan, rel)
                self.assertEqual(os.path.exists(there), orphan, rel)
                if orphan:
                    with open(there, "rb") as f:
                        self.assertEqual(f.read(), rel.encode() * 3)
            # The named pictures are still served.
            self.assertEqual(server.get("/images/promotions/named.jpg").status, 200)
            self.assertEqual(server.get("/images/news/news_1_2_c.jpg").status, 200)
            # Nothing left to find.
            r = run_tool(server, "images", "--orphans")
            self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_bad_arguments(self):
        server = Server(backend="sqlite")
        try:
            server.prepare()
            for args in (("images",), ("images", "--archive"), ("backup",), ("restore", "a", "b"),
                         ("backup", "x", "--keep", "0"), ("images", "--orphans", "--bogus")):
                with self.subTest(args=args):
                    r = run_tool(server, *args)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn("usage: zarvo-web backup DIR", r.stderr)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
