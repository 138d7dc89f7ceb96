"""Clients that are slow on purpose cannot take the site down: bodies drip-fed by
anonymous clients, stalled staff uploads, slow readers of a large reply, one address
opening connection after connection, and headers as large as the limit allows, sent by
many at once. Visitors go on being served all along."""
import os
import re
import resource
import socket
import threading
import time
import unittest

from harness import Server, connect, multipart_body, read_until_closed, staff_member

STAFF_USER = "slow_it"
STAFF_PASSWORD = "pw-ลูกค้าช้า"
add_staff = staff_member("E9301", STAFF_USER, STAFF_PASSWORD, "ช้า", nick="ช")

# Answers to visitors must come this fast while the slow clients are at it. The limits
# are loose for a busy machine; a server whose workers wait on clients takes the body
# time limit or longer.
PROMPT = 5.0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def timed_get(server, path):
    started = time.monotonic()
    r = server.get(path)
    return r, time.monotonic() - started


class Dripper:
    """Connections that send a header and then one body byte every `interval` seconds."""

    def __init__(self, server, count, head, interval=1.0):
        self.socks = []
        for i in range(count):
            s = connect(server, source=f"127.0.0.{10 + i % 10}")  # many clients, not one
            s.sendall(head)
            self.socks.append(s)
        self.interval = interval
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(self.interval):
            for s in list(self.socks):
                try:
                    s.send(b"x")
                except OSError:
                    self.socks.remove(s)

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


class SlowBodies(unittest.TestCase):
    def setUp(self):
        self.server = Server(demo=True, setup_db=add_staff, env={"ZARVO_BODY_TIMEOUT": "3"})
        self.server.start()
        self.cookie = self.server.login(STAFF_USER, STAFF_PASSWORD)
        self.asset = self.find_asset()

    def tearDown(self):
        self.server.cleanup()

    def find_asset(self):
        for root, _, files in os.walk(os.path.join(self.server.site, "assets")):
            for name in sorted(files):
                if name.endswith(".css"):
                    return "/" + os.path.relpath(os.path.join(root, name), self.server.site)
        self.fail("no stylesheet under assets/")

    def assert_visitors_served(self):
        for path in ("/index.html", self.asset, "/api/branches?pr_code=40"):
            r, took = timed_get(self.server, path)
            self.assertEqual(r.status, 200, path)
            self.assertLess(took, PROMPT, path)

    def test_drip_fed_logins_and_stalled_uploads_do_not_hold_up_visitors(self):
        # 300 anonymous drip-feeders, more than a worker pool has threads.
        drip = Dripper(self.server, 300,
                       b"POST /login HTTP/1.1\r\nHost: localhost\r\n"
                       b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\nU")
        # Eight staff uploads that stall half-way.
        image = (b"\xff\xd8\xff\xe0" + os.urandom(1020)) * 512 + b"\xff\xd9"
        body, ctype = multipart_body([("PN_NAME", "ค้าง"), ("PN_STATUS", "P")],
                                     [("PN_IMAGES", "stall.jpg", image, "image/jpeg")])
        stalled = []
        for _ in range(8):
            s = connect(self.server)
            s.sendall(f"POST /api/promotion/save HTTP/1.1\r\nHost: localhost\r\nCookie: {self.cookie}\r\n"
                      f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n".encode()
                      + body[:len(body) // 2])
            stalled.append(s)
        try:
            time.sleep(0.5)
            threads_before = thread_count(self.server.proc.pid)
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline:
                self.assert_visitors_served()
            # No thread was started per waiting client.
            self.assertLess(thread_count(self.server.proc.pid), threads_before + 20)

            # A complete upload meanwhile is stored whole, row and file.
            r = self.server.post_multipart(
                "/api/promotion/save", fields=[("PN_NAME", "ครบ"), ("PN_STATUS", "P")],
                files=[("PN_IMAGES", "whole.jpg", image, "image/jpeg")], cookie=self.cookie)
            self.assertEqual(r.status, 200, r)
            rows = self.server.sql("SELECT PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_NAME = 'ครบ'")
            self.assertEqual(len(rows), 1)
            with open(os.path.join(self.server.site, "images", "promotions", rows[0][0]), "rb") as f:
                self.assertTrue(f.read() == image)

            # The stalled uploads end with the body time limit, and store nothing.
            for s in stalled:
                reply = read_until_closed(s, limit=15)
                self.assertNotIn(b"200 OK", reply[:20])
            self.assertEqual(self.server.sql(
                "SELECT COUNT(*) FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_NAME = 'ค้าง'")[0][0], 0)
            self.assert_visitors_served()
        finally:
            drip.close()
            for s in stalled:
                s.close()

    def test_an_anonymous_upload_is_refused_before_its_body_is_read(self):
        tmp = self.server.tmpdir
        s = connect(self.server)
        s.sendall(b"POST /api/promotion/save HTTP/1.1\r\nHost: localhost\r\n"
                  b"Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 100000000\r\n\r\n"
                  + b"a" * 65536)
        reply = read_until_closed(s, limit=15)
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 303 "), reply[:200])
        self.assertIn(b"Location: /backend_setting/index.html", reply)
        self.assertEqual(os.listdir(tmp), [])
        fd_dir = f"/proc/{self.server.proc.pid}/fd"
        for fd in os.listdir(fd_dir):
            try:
                self.assertNotIn(tmp, os.readlink(os.path.join(fd_dir, fd)))
            except FileNotFoundError:
                pass

    def test_a_url_encoded_body_over_the_limit_is_413(self):
        with Server(env={"ZARVO_FORM_BODY_LIMIT": "1000"}) as server:
            for framing in ("length", "chunked"):
                with self.subTest(framing=framing):
                    s = connect(server)
                    data = b"USER=" + b"a" * 2000
                    if framing == "length":
                        s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\n"
                                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                                  b"Content-Length: %d\r\n\r\n" % len(data) + data)
                    else:
                        s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\n"
                                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                                  b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n")
                    reply = read_until_closed(s, limit=15)
                    s.close()
                    self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply[:200])
            # Within the limit the login is answered as always.
            r = server.post_form("/login", {"USER": "nobody", "PASSWORD": "x"})
            self.assertNotEqual(r.status, 413)


class SlowReaders(unittest.TestCase):
    SIZE = 8 << 20

    def test_slow_readers_of_a_large_reply_hold_no_worker_and_little_memory(self):
        server = Server(env={"ZARVO_WORKERS": "16"})
        server.prepare()
        with open(os.path.join(server.site, "big.bin"), "wb") as f:
            f.write(os.urandom(self.SIZE))
        with open(os.path.join(server.site, "big.txt"), "w") as f:
            f.write("สวัสดี motorcycle line\n" * (self.SIZE // 30))
        server.start()
        try:
            base = rss_kib(server.proc.pid)
            readers = []
            for i in range(100):
                s = connect(server)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                path = "/big.bin" if i % 2 else "/big.txt"
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n".encode())
                readers.append(s)
            time.sleep(1)
            for s in readers:
                s.recv(100)
            # More readers than workers, and each visitor is still answered at once.
            for _ in range(5):
                r, took = timed_get(server, "/index.html")
                self.assertEqual(r.status, 200)
                self.assertLess(took, PROMPT)
            grown_mib = (rss_kib(server.proc.pid) - base) / 1024
            self.assertLess(grown_mib, 100, f"RSS grew by {grown_mib:.0f} MiB for 100 slow readers")
            # A slow reader still gets every byte.
            s = readers[1]
            s.settimeout(60)
            data = bytearray()
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
                if b"\r\n\r\n" in data:
                    head, _, rest = bytes(data).partition(b"\r\n\r\n")
                    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                    if len(rest) >= length:
                        break
            self.assertEqual(len(rest), self.SIZE)
            with open(os.path.join(server.site, "big.bin"), "rb") as f:
                self.assertTrue(rest == f.read())
            for s in readers:
                s.close()
        finally:
            server.cleanup()


class ClientLimits(unittest.TestCase):
    def test_one_address_at_its_limit_does_not_stop_another(self):
        with Server(env={"ZARVO_CLIENT_CONNECTIONS": "20"}) as server:
            held = [connect(server) for _ in range(20)]
            for s in held:
                s.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
                s.settimeout(15)
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200 "))
            # The 21st from the same address is closed without an answer.
            extra = connect(server)
            extra.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(read_until_closed(extra, limit=15), b"")
            extra.close()
            # Another address is served.
            other = connect(server, source="127.0.0.2")
            other.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
            other.settimeout(15)
            self.assertTrue(other.recv(100).startswith(b"HTTP/1.1 200 "))
            other.close()
            # A place freed is a place taken again.
            held.pop().close()
            time.sleep(0.3)
            again = connect(server)
            again.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
            again.settimeout(15)
            self.assertTrue(again.recv(100).startswith(b"HTTP/1.1 200 "))
            again.close()
            for s in held:
                s.close()

    def test_behind_a_trusted_proxy_the_forwarded_address_is_counted(self):
        with Server(env={"ZARVO_CLIENT_CONNECTIONS": "3", "ZARVO_TRUSTED_PROXIES": "127.0.0.1"}) as server:
            def ask(forwarded):
                s = connect(server)
                s.settimeout(15)
                s.sendall(f"GET /index.html HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: {forwarded}\r\n\r\n"
                          .encode())
                return s, s.recv(100)
            held = []
            for _ in range(3):
                s, head = ask("203.0.113.5")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                held.append(s)
            s, head = ask("203.0.113.5")
            self.assertTrue(head.startswith(b"HTTP/1.1 503 "), head)
            s.close()
            s, head = ask("203.0.113.6")
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
            s.close()
            for s in held:
                s.close()


class HeaderMemory(unittest.TestCase):
    def test_many_near_limit_headers_stay_within_the_budget(self):
        budget = 64 << 20  # the default
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        # A build with the address sanitizer keeps freed memory in quarantine: that memory
        # would count as the server's own.
        asan = "detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0"
        with Server(env={"ASAN_OPTIONS": asan}) as server:
            base = rss_kib(server.proc.pid)
            line = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"b" * ((1 << 20) - 200)
            socks = []
            refused = 0
            for i in range(1200):
                s = connect(server, source=f"127.0.0.{10 + i % 10}")
                s.setblocking(False)
                socks.append([s, 0])
            # Feed every connection its near-limit line, never ending the header.
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                busy = False
                for entry in socks:
                    s, sent = entry
                    if sent >= len(line):
                        continue
                    try:
                        n = s.send(line[sent:sent + 65536])
                        entry[1] += n
                        busy = True
                    except BlockingIOError:
                        pass
                    except OSError:
                        entry[1] = len(line)
                if not busy:
                    break
            peak_mib = (rss_kib(server.proc.pid) - base) / 1024
            for s, _ in socks:
                try:
                    s.setblocking(True)
                    s.settimeout(0.5)
                    if s.recv(30).startswith(b"HTTP/1.1 431 "):
                        refused += 1
                except OSError:
                    pass
            self.assertGreater(refused, 0)
            self.assertLess(peak_mib, 2 * budget / (1 << 20) + 64, f"RSS grew by {peak_mib:.0f} MiB")
            r = server.get("/index.html")
            self.assertEqual(r.status, 200)
            for s, _ in socks:
                s.close()


class BodyMemory(unittest.TestCase):
    def test_bodies_held_in_memory_stay_within_the_budget(self):
        budget = 16 << 20
        asan = "detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0"
        env = {"ZARVO_BODY_MEMORY": str(budget), "ASAN_OPTIONS": asan}
        with Server(env=env) as server:
            base = rss_kib(server.proc.pid)
            # Forty anonymous logins announce 9 MiB bodies (under the 10 MiB form limit),
            # send 2 MiB each and stop there: 80 MiB if the server took it all.
            data = b"USER=" + b"a" * (2 << 20)
            head = (b"POST /login HTTP/1.1\r\nHost: localhost\r\n"
                    b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % (9 << 20))
            socks = []
            for i in range(40):
                s = connect(server, source=f"127.0.0.{10 + i % 10}")
                s.sendall(head)
                socks.append(s)
            for s in socks:
                s.setblocking(False)
            pending = {s: 0 for s in socks}
            deadline = time.monotonic() + 60
            while pending and time.monotonic() < deadline:
                for s in list(pending):
                    try:
                        n = s.send(data[pending[s]:pending[s] + 65536])
                        pending[s] += n
                        if pending[s] >= len(data):
                            del pending[s]
                    except BlockingIOError:
                        pass
                    except OSError:
                        del pending[s]  # refused and closed
            time.sleep(0.5)
            grown_mib = (rss_kib(server.proc.pid) - base) / 1024
            refused = 0
            for s in socks:
                s.setblocking(True)
                s.settimeout(2)
                try:
                    if s.recv(30).startswith(b"HTTP/1.1 503 "):
                        refused += 1
                except OSError:
                    pass
            self.assertGreater(refused, 0, "past the budget bodies are refused")
            self.assertLess(refused, 40, "within the budget bodies are read")
            self.assertLess(grown_mib, 3 * budget / (1 << 20) + 32, f"RSS grew by {grown_mib:.0f} MiB")
            self.assertEqual(server.get("/index.html").status, 200)
            for s in socks:
                s.close()
            # The memory comes back with the connections: a large form is read again.
            deadline = time.monotonic() + 10
            while True:
                r = server.post_form("/login", {"USER": "nobody", "PASSWORD": "x" * (3 << 20)})
                if r.status != 503 or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertNotIn(r.status, (413, 503))


if __name__ == "__main__":
    unittest.main()
