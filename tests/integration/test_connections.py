"""The connection layer of the real binary: time limits on stalled clients, answers that
do not wait for a body nobody reads, many idle connections, and the orderly stop on
SIGTERM that lets downloads and uploads in flight finish."""
import os
import resource
import signal
import socket
import threading
import time
import unittest

from harness import Server, connect, multipart_body, read_until_closed, staff_member

STAFF_USER = "conn_it"
STAFF_PASSWORD = "pw-ทดสอบการเชื่อมต่อ"


add_staff = staff_member("E9101", STAFF_USER, STAFF_PASSWORD, "เชื่อมต่อ", nick="ที")


def read_head(sock):
    """The status line and header block of one response, as text, and what followed."""
    data = bytearray()
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = bytes(data).partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


class TimeLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"ZARVO_HEADER_TIMEOUT": "1", "ZARVO_KEEPALIVE_TIMEOUT": "1.5",
                                 "ZARVO_BODY_TIMEOUT": "1"})
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_stalled_header_gets_408_and_is_closed_after_the_limit(self):
        with connect(self.server) as s:
            s.sendall(b"GET /assets/ HTTP/1.1\r\nHost: localhost\r\nX-Half: ")
            started = time.monotonic()
            reply = read_until_closed(s, limit=15)
            waited = time.monotonic() - started
        self.assertTrue(reply.startswith(b"HTTP/1.1 408 "), reply[:100])
        self.assertIn(b"Connection: close", reply)
        self.assertGreaterEqual(waited, 0.9)
        self.assertLess(waited, 10)

    def test_idle_keep_alive_connection_is_closed_silently(self):
        with connect(self.server) as s:
            s.sendall(b"GET /nowhere-404 HTTP/1.1\r\nHost: localhost\r\n\r\n")
            head, _ = read_head(s)
            self.assertTrue(head.startswith("HTTP/1.1 404 "), head)
            started = time.monotonic()
            rest = read_until_closed(s, limit=15)
            waited = time.monotonic() - started
        self.assertEqual(rest, b"")  # no 408 for a client that asked nothing
        self.assertGreaterEqual(waited, 1.3)
        self.assertLess(waited, 10)

    def test_stalled_body_is_closed_after_the_limit(self):
        with connect(self.server) as s:
            s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nUSER=demo")
            started = time.monotonic()
            reply = read_until_closed(s, limit=15)
            waited = time.monotonic() - started
        # Whatever the handler answers to a body that never came, the connection ends
        # soon after the limit and is not kept for another request.
        self.assertGreaterEqual(waited, 0.9)
        self.assertLess(waited, 10)
        if reply:
            self.assertIn(b"Connection: close", reply)
        self.assertIsNone(self.server.proc.poll())

    def test_small_unread_body_is_drained_and_the_connection_goes_on(self):
        body, ctype = multipart_body([("PN_NAME", "x")])
        with connect(self.server) as s:
            s.sendall(f"POST /api/promotion/save HTTP/1.1\r\nHost: localhost\r\nContent-Type: {ctype}\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode() + body +
                      b"GET /nowhere-404 HTTP/1.1\r\nHost: localhost\r\n\r\n")
            first, rest = read_head(s)
            self.assertTrue(first.startswith("HTTP/1.1 303 "), first)
            self.assertNotIn("Connection: close", first)
            data = rest
            while b"HTTP/1.1 404 " not in data:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed before the second answer")
                data += chunk


class DefaultLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        cls.count = min(3000, hard - 200)
        if soft < cls.count + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, cls.count + 200), hard))
        cls.server = Server()
        cls.server.start()
        os.makedirs(os.path.join(cls.server.site, "assets"), exist_ok=True)
        with open(os.path.join(cls.server.site, "assets", "probe.txt"), "w") as f:
            f.write("probe\n")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_guard_redirect_arrives_while_the_body_is_still_coming(self):
        with connect(self.server) as s:
            s.sendall(b"POST /api/promotion/save HTTP/1.1\r\nHost: localhost\r\n"
                      b"Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 1000000\r\n\r\n0123456789")
            s.settimeout(5)  # far below the 60 s limits: the answer waits for none of them
            head, _ = read_head(s)
        self.assertTrue(head.startswith("HTTP/1.1 303 "), head)
        self.assertIn("Location: /backend_setting/index.html", head)
        self.assertIn("Connection: close", head)

    def test_thousands_of_half_sent_headers_do_not_delay_a_normal_request(self):
        held = []
        try:
            for i in range(self.count):
                # Many clients (one address may hold only so many connections).
                s = connect(self.server, timeout=10, source=f"127.0.1.{1 + i % 40}")
                s.sendall(b"GET /assets/probe.txt HTTP/1.1\r\nHost: localhost\r\nX-Stall: ")
                held.append(s)
            for path in ("/assets/probe.txt", "/branches.html"):
                with connect(self.server, timeout=5) as s:
                    s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
                    reply = read_until_closed(s, limit=5)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), (path, reply[:200]))
            # Every held connection is still open: nothing was dropped to make room.
            for s in held[:50]:
                s.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    s.recv(1)
        finally:
            for s in held:
                s.close()
        self.assertIsNone(self.server.proc.poll())


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class AcceptPauses(unittest.TestCase):
    def assert_served(self, server):
        with connect(server, timeout=10) as s:
            s.sendall(b"GET /nowhere-404 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            self.assertTrue(read_until_closed(s, limit=10).startswith(b"HTTP/1.1 404 "))

    def test_connection_cap_pauses_accepting_without_spinning(self):
        with Server(env={"ZARVO_MAX_CONNECTIONS": "4"}) as server:
            # Connections in the middle of a request: none of them can be closed to make room.
            held = [connect(server) for _ in range(4)]
            for s in held:
                s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nU")
            time.sleep(0.3)
            waiting = connect(server)  # taken by the kernel, not yet by the server
            waiting.sendall(b"GET /nowhere-404 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            waiting.settimeout(1)
            with self.assertRaises(socket.timeout):
                waiting.recv(1)
            cpu = cpu_seconds(server.proc.pid)
            time.sleep(2)
            self.assertLess(cpu_seconds(server.proc.pid) - cpu, 0.5)  # waiting, not spinning
            held.pop().close()
            self.assertTrue(read_until_closed(waiting, limit=10).startswith(b"HTTP/1.1 404 "))
            waiting.close()
            self.assertEqual(server.log.count("connection limit of 4 reached"), 1, server.log)
            for s in held:
                s.close()
            self.assert_served(server)

    def test_at_the_cap_connections_that_only_wait_make_room_longest_waiting_first(self):
        with Server(env={"ZARVO_MAX_CONNECTIONS": "6"}) as server:
            idle = []
            for _ in range(3):
                s = connect(server)
                s.sendall(b"GET /nowhere-404 HTTP/1.1\r\nHost: localhost\r\n\r\n")
                s.settimeout(10)
                head, rest = read_head(s)
                self.assertTrue(head.startswith("HTTP/1.1 404 "), head)
                while len(rest) < len(b"404 page not found\n"):
                    rest += s.recv(100)
                idle.append(s)
                time.sleep(0.2)
            # Two in the middle of a body: never closed for room.
            busy = [connect(server) for _ in range(2)]
            for s in busy:
                s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nU")
            time.sleep(0.3)
            # New visitors are served; the idle connection waiting longest went first.
            for _ in range(2):
                self.assert_served(server)
            self.assertEqual(read_until_closed(idle[0], limit=10), b"")  # closed, nothing more said
            for s in busy:
                s.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    s.recv(1)
            for s in idle + busy:
                s.close()

    def test_out_of_descriptors_pauses_accepting_and_the_server_goes_on(self):
        with Server() as server:
            self.assert_served(server)
            # The limit leaves room for a few connections beyond what the server holds now
            # (its loops, database files, listener: more on a machine with more cores).
            open_now = len(os.listdir(f"/proc/{server.proc.pid}/fd"))
            limit = open_now + 12
            resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
            held = []
            try:
                for _ in range(limit - open_now + 40):
                    held.append(connect(server))
                time.sleep(0.5)
                cpu = cpu_seconds(server.proc.pid)
                time.sleep(2)
                self.assertLess(cpu_seconds(server.proc.pid) - cpu, 0.5)
                self.assertEqual(server.log.count("cannot accept: too many open files"), 1, server.log)
            finally:
                for s in held:
                    s.close()
            time.sleep(0.5)
            self.assert_served(server)
            self.assertIsNone(server.proc.poll())


class OrderlyStop(unittest.TestCase):
    def test_sigterm_lets_a_slow_download_finish_and_exits_0(self):
        with Server() as server:
            content = os.urandom(8 << 20)
            os.makedirs(os.path.join(server.site, "assets"), exist_ok=True)
            with open(os.path.join(server.site, "assets", "big.bin"), "wb") as f:
                f.write(content)
            idle = connect(server)  # an idle keep-alive connection does not hold the stop
            s = connect(server)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.sendall(b"GET /assets/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            head, body = read_head(s)
            self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
            server.proc.send_signal(signal.SIGTERM)
            time.sleep(0.3)
            # Stopped accepting: no one new gets in.
            with self.assertRaises(OSError):
                with connect(server, timeout=2) as late:
                    late.sendall(b"GET /assets/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    if not late.recv(1):
                        raise ConnectionResetError("closed")
            self.assertEqual(read_until_closed(idle, limit=5), b"")
            idle.close()
            data = bytearray(body)
            while len(data) < len(content):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                time.sleep(0.005)  # a slow reader: a few seconds for the whole file
            s.close()
            self.assertEqual(len(data), len(content))
            self.assertTrue(bytes(data) == content)
            self.assertEqual(server.wait_exit(30), 0)
            self.assertRegex(server.log, r"SIGTERM received: stopped after every request in flight finished\n")

    def test_sigterm_during_an_upload_stores_it_completely_before_exit(self):
        with Server(demo=False, setup_db=add_staff) as server:
            cookie = server.login(STAFF_USER, STAFF_PASSWORD)
            image = (b"\xff\xd8\xff\xe0" + os.urandom(1020)) * 4096 + b"\xff\xd9"
            body, ctype = multipart_body([("PN_NAME", "หยุดระหว่างส่ง"), ("PN_STATUS", "P")],
                                         [("PN_IMAGES", "stop.jpg", image, "image/jpeg")])
            s = connect(server)
            s.sendall(f"POST /api/promotion/save HTTP/1.1\r\nHost: localhost\r\nCookie: {cookie}\r\n"
                      f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n".encode())
            half = len(body) // 2
            s.sendall(body[:half])
            time.sleep(0.3)
            server.proc.send_signal(signal.SIGTERM)
            time.sleep(0.5)
            for i in range(half, len(body), 256 * 1024):
                s.sendall(body[i:i + 256 * 1024])
                time.sleep(0.05)
            reply = read_until_closed(s)
            s.close()
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:300])
            self.assertIn("บันทึกข้อมูลเสร็จแล้ว 1 รายการ".encode(), reply)
            self.assertEqual(server.wait_exit(30), 0)
            rows = server.sql("SELECT PN_NAME, PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS")
            self.assertEqual(len(rows), 1)
            self.assertEqual(rows[0][0], "หยุดระหว่างส่ง")
            with open(os.path.join(server.site, "images", "promotions", rows[0][1]), "rb") as f:
                self.assertTrue(f.read() == image)

    def test_grace_period_ends_a_request_that_does_not_finish(self):
        with Server(env={"ZARVO_STOP_TIMEOUT": "1"}) as server:
            s = connect(server)
            # A body that never comes: the handler waits on it past the grace period.
            s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nUSER=")
            time.sleep(0.3)
            started = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.wait_exit(15), 0)
            self.assertLess(time.monotonic() - started, 10)
            self.assertRegex(server.log, r"SIGTERM received: stopped; 1 connection\(s\) still busy after 1 s "
                                         r"were cut off\n")
            s.close()


class Settings(unittest.TestCase):
    def test_invalid_time_limit_stops_start_up(self):
        for name, value in (("ZARVO_HEADER_TIMEOUT", "soon"), ("ZARVO_STOP_TIMEOUT", "-1"),
                            ("ZARVO_KEEPALIVE_TIMEOUT", "0"), ("ZARVO_MAX_CONNECTIONS", "many")):
            with self.subTest(name=name):
                s = Server(env={name: value})
                try:
                    s.start(wait=False)
                    self.assertEqual(s.wait_exit(30), 1)
                    self.assertIn(f"Invalid settings: {name}: ", s.log)
                    self.assertEqual(s.stdout, "")
                finally:
                    s.cleanup()


if __name__ == "__main__":
    unittest.main()
