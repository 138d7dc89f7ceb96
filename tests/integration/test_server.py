"""Start-up, fatal paths and the static routes of the real binary."""
import os
import re
import socket
import time
import unittest

from harness import BACKEND, Server, ServerTest, free_port

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


class StartSequence(unittest.TestCase):
    def test_prints_both_lines_and_serves(self):
        with Server() as s:
            self.assertEqual(s.stdout, "Successfully connected to SQL Server!\n"
                                       f"✅ Server running at http://localhost:{s.port}\n")
            self.assertIsNone(s.proc.poll())

    def test_database_down_gives_only_the_fatal_line(self):
        s = Server()
        try:
            s.prepare()
            if s.backend == "tds":
                s.tds_port = free_port()  # nothing listens there
                s.tds = None
                conn = s.connection_string()
                s.start_tds = lambda: None
            else:
                # A database directory that cannot exist: its parent is a plain file.
                blocker = os.path.join(s.tmp, "not-a-dir")
                open(blocker, "w").close()
                conn = f"driver=sqlite;dir={blocker}/db"
            s.extra_env["ZARVO_DB_CONNECTION"] = conn
            s.start(wait=False)
            self.assertEqual(s.wait_exit(), 1)
            self.assertEqual(s.stdout, "")
            lines = s.log.splitlines()
            self.assertEqual(len(lines), 1, s.log)
            self.assertRegex(lines[0], "^" + STAMP + "Cannot connect to database: .+")
        finally:
            s.cleanup()

    def test_unacceptable_connection_string(self):
        s = Server(env={"ZARVO_DB_CONNECTION": "server=db.example;port=notaport;password=hunter2"})
        try:
            s.start(wait=False)
            self.assertEqual(s.wait_exit(), 1)
            self.assertEqual(s.stdout, "")
            self.assertRegex(s.log, "^" + STAMP + "Error opening database: .+\n$")
            self.assertNotIn("hunter2", s.log)
        finally:
            s.cleanup()

    def test_taken_port_gives_both_lines_then_the_fatal_line(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        s = Server()
        try:
            s.prepare()
            s.start(wait=False)
            s.proc.kill()  # restart with the taken port below
            s.proc.wait()
            s.extra_env["ZARVO_LISTEN"] = f"127.0.0.1:{port}"
            s.start(wait=False)
            self.assertEqual(s.wait_exit(), 1)
            self.assertEqual(s.stdout, "Successfully connected to SQL Server!\n"
                                       f"✅ Server running at http://localhost:{port}\n")
            self.assertRegex(s.log, STAMP + ".+")
            self.assertEqual(len(s.log.splitlines()), 1, s.log)
        finally:
            blocker.close()
            s.cleanup()

    def test_missing_or_empty_session_key_stops_start_up(self):
        for value in ("", None):
            s = Server(env={"ZARVO_SESSION_KEY": value})
            try:
                s.start(wait=False)
                self.assertEqual(s.wait_exit(), 1)
                self.assertIn("ZARVO_SESSION_KEY", s.log)
                self.assertEqual(s.stdout, "")
            finally:
                s.cleanup()


def loop_threads(pid, expected):
    """The names of the process's event-loop threads, once they are `expected` (the loops
    start right after the port listens) or after a while."""
    deadline = time.monotonic() + 10
    while True:
        names = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    names.append(f.read().strip())
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        loops = sorted(n for n in names if n.startswith("loop "))
        if loops == expected or time.monotonic() > deadline:
            return loops
        time.sleep(0.05)


class PinnedServer(Server):
    """A server started on some of the cores this test may use, as taskset starts it."""

    def __init__(self, cores, **kw):
        super().__init__(**kw)
        self.cores = cores

    def command(self):
        return ["taskset", "-c", ",".join(map(str, self.cores))] + super().command()


class EventLoops(unittest.TestCase):
    """One event loop per core the process may run on, or as many as ZARVO_LOOPS says."""

    def test_one_loop_per_usable_core(self):
        mine = sorted(os.sched_getaffinity(0))
        for cores in (mine[:1], mine[:2]):
            with PinnedServer(cores) as s:
                n = len(cores)
                expected = sorted(f"loop {i}" for i in range(n))
                self.assertEqual(loop_threads(s.proc.pid, expected), expected)
                plural = "" if n == 1 else "s"
                s.log_mark()  # the start-up lines have arrived
                self.assertIn(f"http: {n} event loop{plural} ({n} core{plural} usable)", s.log)
                self.assertEqual(s.get("/index.html").status, 200)

    def test_the_setting_fixes_the_count(self):
        mine = sorted(os.sched_getaffinity(0))
        with PinnedServer(mine[:1], env={"ZARVO_LOOPS": "3"}) as s:
            expected = ["loop 0", "loop 1", "loop 2"]
            self.assertEqual(loop_threads(s.proc.pid, expected), expected)
            s.log_mark()
            self.assertIn("http: 3 event loops (1 core usable, set by ZARVO_LOOPS)", s.log)
            self.assertEqual(s.get("/index.html").status, 200)
            # The process keeps its own name: ps, pgrep and systemd find it by that.
            with open(f"/proc/{s.proc.pid}/comm") as f:
                self.assertEqual(f.read().strip(), os.path.basename(s.command()[-1])[:15])


class StaticRoutes(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        site = cls.server.site
        os.makedirs(os.path.join(site, "assets", "css"), exist_ok=True)
        with open(os.path.join(site, "assets", "css", "probe.css"), "w") as f:
            f.write("body { color: #123456; }\n")
        os.makedirs(os.path.join(site, "images", "promotions"), exist_ok=True)
        with open(os.path.join(site, "images", "promotions", "x.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff\xe0" + b"\0" * 60)
        with open(os.path.join(cls.server.tmp, "secret.txt"), "w") as f:
            f.write("outside the site")

    def test_files_under_the_prefixes(self):
        r = self.server.get("/assets/css/probe.css")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"body { color: #123456; }\n")
        self.assertTrue(r.header("Content-Type").startswith("text/css"))
        r = self.server.get("/images/promotions/x.jpg")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "image/jpeg")

    def test_uploaded_files_cannot_act_as_pages_of_the_site(self):
        with open(os.path.join(self.server.site, "images", "promotions", "x.html"), "w") as f:
            f.write("<script>fetch('/api/promotion/delete')</script>")
        r = self.server.get("/images/promotions/x.html")
        self.assertEqual(r.status, 200)
        self.assertIn("sandbox", r.header("Content-Security-Policy"))
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        # The site's own files carry the site's policy, not the sandbox of the uploads.
        r = self.server.get("/assets/css/probe.css")
        self.assertTrue(r.header("Content-Security-Policy").startswith("default-src 'self'"))
        self.assertNotIn("sandbox", r.header("Content-Security-Policy"))

    def test_subtree_roots(self):
        r = self.server.get("/assets")
        self.assertEqual(r.status, 301)
        self.assertEqual(r.header("Location"), "/assets/")
        r = self.server.get("/images?x=1")
        self.assertEqual(r.status, 301)
        self.assertEqual(r.header("Location"), "/images/?x=1")
        r = self.server.get("/assets/")
        self.assertEqual(r.status, 200)  # the directory itself: listing or index.html

    def test_percent_encoded_prefix_is_not_served(self):
        for path in ("/%61ssets/css/probe.css", "/assets%2Fcss/probe.css"):
            r = self.server.get(path)
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"), path)
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def test_paths_never_leave_the_directory(self):
        attempts = ["/assets/../../secret.txt", "/assets/%2e%2e/%2e%2e/secret.txt",
                    "/assets/..%2f..%2fsecret.txt", "/assets/..\\..\\secret.txt",
                    "/assets/%5c..%5c..%5csecret.txt", "/assets/css/probe.css%00.txt"]
        for path in attempts:
            r = self.server.get(path)
            self.assertNotIn(b"outside the site", r.body, path)
            self.assertIn(r.status, (301, 400, 404), path)
            if r.status == 301:
                follow = self.server.get(r.header("Location"))
                self.assertNotIn(b"outside the site", follow.body, path)

    def test_symlink_out_of_the_directory_is_not_followed(self):
        link = os.path.join(self.server.site, "assets", "escape")
        os.symlink(self.server.tmp, link)
        try:
            r = self.server.get("/assets/escape/secret.txt")
            self.assertNotIn(b"outside the site", r.body)
            self.assertNotEqual(r.status, 200)
        finally:
            os.unlink(link)

    def test_cleaning_redirect_keeps_the_query(self):
        r = self.server.get("/assets//css/./probe.css?v=2")
        self.assertEqual(r.status, 301)
        self.assertEqual(r.header("Location"), "/assets/css/probe.css?v=2")

    def test_exact_routes_do_not_take_their_subtree(self):
        # "/api/branches/" is not the branch endpoint: the page router answers it.
        r = self.server.get("/api/branches/?pr_code=40")
        self.assertEqual(r.status, 404)
        self.assertEqual(r.body, b"404 page not found\n")


class MalformedRequests(ServerTest):
    def raw(self, data, read=65536):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as c:
            c.sendall(data)
            chunks = b""
            try:
                while True:
                    got = c.recv(read)
                    if not got:
                        break
                    chunks += got
            except socket.timeout:
                pass
            return chunks

    def test_bad_requests_get_4xx_and_the_server_goes_on(self):
        cases = [
            b"GARBAGE\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n",
            b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
        ]
        for data in cases:
            reply = self.raw(data)
            self.assertRegex(reply[:12], rb"^HTTP/1\.[01] 4\d\d", data[:40])
            ok = self.server.get("/assets")
            self.assertEqual(ok.status, 301)

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as c:
            c.sendall(b"GET /assets HTTP/1.1\r\nHost: x\r\n\r\nGET /images HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                got = c.recv(65536)
                if not got:
                    break
                data += got
        self.assertEqual(len(re.findall(rb"HTTP/1\.1 301", data)), 2, data)


if __name__ == "__main__":
    unittest.main()
