"""What the operator sees is what happened: refused requests in the access log and the
numbers, durations from the first byte to the last, bytes as sent; written files kept
out of the site folder; the site's own files over generated answers; settings checked."""
import gzip
import os
import re
import shutil
import struct
import signal
import ssl
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (BACKEND, BINARY, Server, connect, run_tool, parse_combined, parse_json, parse_metrics, read_until_closed,
                     wait_for_lines)

STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")




def raw_exchange(server, data, pause_after=None, rest=b""):
    """Sends raw bytes (optionally more after a pause) and returns the reply bytes."""
    sock = connect(server)
    try:
        sock.sendall(data)
        if pause_after is not None:
            time.sleep(pause_after)
            if rest:
                sock.sendall(rest)
        return read_until_closed(sock)
    finally:
        sock.close()


def metric(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0)


class RefusedRequests(unittest.TestCase):
    """Each kind of request the server refuses itself gets its line and its count."""

    def check(self, fmt):
        with tempfile.TemporaryDirectory() as tmp:
            log_path = os.path.join(tmp, "access.log")
            env = {"ZARVO_ACCESS_LOG": log_path, "ZARVO_HEADER_TIMEOUT": "0.5",
                   "ZARVO_FORM_BODY_LIMIT": "1000"}
            if fmt:
                env["ZARVO_ACCESS_LOG_FORMAT"] = fmt
            parse = parse_json if fmt == "json" else parse_combined
            with Server(env=env) as server:
                before, _ = parse_metrics(server.get("/-/metrics").text)
                n = len(wait_for_lines(log_path, 1))
                cases = [
                    # (bytes sent, expected status, reason counted)
                    (b"GARBAGE\r\n\r\n", 400, "bad_request"),
                    (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", 431,
                     "header_too_large"),
                    (b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: 5000\r\n\r\n", 413, "body_too_large"),
                    (b"POST /api/promotion/save HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                     b"boundary=b\r\nContent-Length: 100000\r\n\r\n", 303, "before_body"),
                    (b"GET /index.html HTTP/1.1\r\nHost: x\r\n", 408, "header_timeout"),  # never ends
                ]
                for data, status, _ in cases:
                    reply = raw_exchange(server, data)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % status), (status, reply[:200]))
                    if status != 303:
                        # The server's own replies carry the same protections as the pages.
                        head = reply.split(b"\r\n\r\n")[0].decode("latin-1")
                        self.assertIn("X-Content-Type-Options: nosniff", head)
                        self.assertIn("X-Frame-Options: DENY", head)
                        self.assertIn("Content-Security-Policy: default-src 'none'", head)
                lines = wait_for_lines(log_path, n + len(cases))
                self.assertEqual(len(lines), n + len(cases), lines)
                entries = [parse(l) if not (fmt != "json" and '"-"' in l.split("]", 1)[1][:4]) else None
                           for l in lines[n:]]
                statuses = sorted(int(re.search(r'(?:" |"status":)(\d{3})', l).group(1)) for l in lines[n:])
                self.assertEqual(statuses, sorted(c[1] for c in cases))
                for e in entries:
                    if e is not None:
                        self.assertEqual(e["client"], "127.0.0.1")
                # The half-sent header's line says its target and that it waited for it.
                timed_out = [parse(l) for l in lines[n:] if '408' in l and "/index.html" in l]
                self.assertEqual(len(timed_out), 1, lines[n:])
                self.assertGreaterEqual(timed_out[0]["duration_ms"], 500)
                after, _ = parse_metrics(server.get("/-/metrics").text)
                for _, status, reason in cases:
                    self.assertEqual(metric(after, "zarvo_http_refused_total", reason=reason)
                                     - metric(before, "zarvo_http_refused_total", reason=reason), 1, reason)
                for cls in ("3xx", "4xx"):
                    total = sum(v for (name, labels), v in after.items()
                                if name == "zarvo_http_route_requests_total" and ("status", cls) in labels)
                    was = sum(v for (name, labels), v in before.items()
                              if name == "zarvo_http_route_requests_total" and ("status", cls) in labels)
                    self.assertEqual(total - was, sum(1 for c in cases if c[1] // 100 == int(cls[0])), cls)
                for line in server.log.splitlines():
                    self.assertRegex(line, STAMP)

    def test_combined(self):
        self.check(None)

    def test_json(self):
        self.check("json")

    def test_connections_past_the_client_limit_are_counted(self):
        with Server(env={"ZARVO_CLIENT_CONNECTIONS": "2"}) as server:
            before, _ = parse_metrics(server.get("/-/metrics").text)
            held = [connect(server) for _ in range(2)]
            try:
                time.sleep(0.3)  # both counted in
                extra = connect(server)
                self.assertEqual(read_until_closed(extra), b"")
                extra.close()
            finally:
                for s in held:
                    s.close()
            time.sleep(0.3)
            after, _ = parse_metrics(server.get("/-/metrics").text)
            self.assertEqual(metric(after, "zarvo_http_connections_dropped_total", reason="client_limit")
                             - metric(before, "zarvo_http_connections_dropped_total", reason="client_limit"), 1)


class DurationAndBytes(unittest.TestCase):
    def test_slow_body_compressed_page_and_head(self):
        with tempfile.TemporaryDirectory() as tmp:
            log_path = os.path.join(tmp, "access.log")
            with Server(env={"ZARVO_ACCESS_LOG": log_path, "ZARVO_ACCESS_LOG_FORMAT": "json"}) as server:
                n = 0
                # A login whose body comes a second after its header: the line counts that second
                # and is stamped with the arrival of the header.
                body = b"USER=demo&PASS=wrong"
                started = time.time()
                reply = raw_exchange(server, b"POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                             b"Content-Type: application/x-www-form-urlencoded\r\n"
                                             b"Content-Length: %d\r\n\r\n" % len(body), pause_after=1.0, rest=body)
                self.assertTrue(reply.startswith(b"HTTP/1.1 303 "), reply[:100])
                lines = wait_for_lines(log_path, n + 1)
                e = parse_json(lines[n])
                n += 1
                # The second the body took is in it (the server may read the header a little
                # after it was sent, so slightly less than the client's pause is measured).
                self.assertGreater(e["duration_ms"], 900)
                self.assertLess(abs(e["time"].timestamp() - started), 0.5)

                # A compressed page logs the bytes that went out.
                reply = raw_exchange(server, b"GET /index.html HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n"
                                             b"Connection: close\r\n\r\n")
                head, _, sent = reply.partition(b"\r\n\r\n")
                self.assertIn(b"Content-Encoding: gzip", head)
                self.assertGreater(len(gzip.decompress(sent)), len(sent))
                e = parse_json(wait_for_lines(log_path, n + 1)[n])
                n += 1
                self.assertEqual(e["bytes"], len(sent))

                # HEAD sends no body, and logs none.
                r = server.request("HEAD", "/index.html")
                self.assertEqual(r.status, 200)
                e = parse_json(wait_for_lines(log_path, n + 1)[n])
                n += 1
                self.assertEqual((e["method"], e["bytes"]), ("HEAD", 0))

    def test_slow_reader_counts_until_the_last_byte(self):
        with tempfile.TemporaryDirectory() as tmp:
            log_path = os.path.join(tmp, "access.log")
            with Server(env={"ZARVO_ACCESS_LOG": log_path, "ZARVO_ACCESS_LOG_FORMAT": "json"}) as server:
                big = os.path.join(server.site, "assets", "big.bin")
                size = 8 << 20
                with open(big, "wb") as f:
                    f.write(os.urandom(size))
                sock = connect(server)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.sendall(b"GET /assets/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                time.sleep(1.0)  # the server sends what the socket takes, then waits for this reader
                got = len(read_until_closed(sock))
                sock.close()
                self.assertGreater(got, size)
                e = parse_json(wait_for_lines(log_path, 1)[0])
                self.assertEqual(e["bytes"], size)
                # The second the body took is in it (the server may read the header a little
                # after it was sent, so slightly less than the client's pause is measured).
                self.assertGreater(e["duration_ms"], 900)


class WrittenFilesOutsideTheSite(unittest.TestCase):
    def test_relative_access_log_inside_the_site_is_refused(self):
        server = Server()
        server.prepare()
        server.extra_env = {"ZARVO_ACCESS_LOG": os.path.relpath(os.path.join(server.site, "zarvo-access.log"))}
        try:
            server.start(wait=False)
            self.assertEqual(server.wait_exit(), 1)
            server.release_output()
            self.assertRegex(server.log, "(?m)" + STAMP.pattern + r"Invalid settings: ZARVO_ACCESS_LOG: .*zarvo-access.log "
                                                         r"lies inside the site folder")
            self.assertFalse(os.path.exists(os.path.join(server.site, "zarvo-access.log")))
        finally:
            server.cleanup()

    def test_relative_access_log_is_taken_from_the_start_folder(self):
        with tempfile.TemporaryDirectory(dir=os.getcwd()) as tmp:
            relative = os.path.join(os.path.relpath(tmp), "zarvo-access.log")
            with Server(env={"ZARVO_ACCESS_LOG": relative}) as server:
                self.assertEqual(server.get("/index.html").status, 200)
                self.assertEqual(len(wait_for_lines(os.path.join(tmp, "zarvo-access.log"), 1)), 1)
                self.assertEqual(server.get("/" + relative).status, 404)
                self.assertFalse(os.path.exists(os.path.join(server.site, relative)))


class SiteFilesWin(unittest.TestCase):
    def test_the_sites_own_robots_and_sitemap(self):
        with Server() as server:
            generated = server.get("/robots.txt")
            self.assertEqual(generated.status, 200)
            self.assertIn("Disallow: /backend_setting/", generated.text)
            with open(os.path.join(server.site, "robots.txt"), "w") as f:
                f.write("User-agent: *\nDisallow: /\n")
            with open(os.path.join(server.site, "sitemap.xml"), "w") as f:
                f.write('<?xml version="1.0"?><urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9"/>\n')
            own = server.get("/robots.txt")
            self.assertEqual((own.status, own.text), (200, "User-agent: *\nDisallow: /\n"))
            self.assertEqual(server.get("/sitemap.xml").text,
                             '<?xml version="1.0"?><urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9"/>\n')


class Settings(unittest.TestCase):
    def start_fails(self, env):
        server = Server(env=env)
        try:
            server.start(wait=False)
            self.assertEqual(server.wait_exit(), 1)
            server.release_output()
            return server.log
        finally:
            server.cleanup()

    def test_ports_outside_the_range_are_refused(self):
        for listen in ("127.0.0.1:87607", "127.0.0.1:0", ":65536", "127.0.0.1:http", "127.0.0.1"):
            with self.subTest(listen=listen):
                log = self.start_fails({"ZARVO_LISTEN": listen})
                self.assertRegex(log, STAMP.pattern + r"Invalid settings: ZARVO_LISTEN: ")

    def test_unknown_settings_are_warned_about(self):
        with Server(env={"ZARVO_ACESS_LOG": "stderr"}) as server:
            self.assertEqual(server.get("/-/health").status, 200)
            self.assertRegex(server.log, "(?m)" + STAMP.pattern + r"Warning: ZARVO_ACESS_LOG is not a setting of zarvo-web")

    def test_version(self):
        out = subprocess.run([BINARY, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0)
        self.assertRegex(out.stdout, r"^zarvo-web \d+\.\d+\.\d+ \(build \S+ \S*\)\n$")


    def test_certificate_expiry_warned_at_start_and_on_reload(self):
        with tempfile.TemporaryDirectory() as tmp:
            def make(days):
                cert, key = os.path.join(tmp, "s.crt"), os.path.join(tmp, "s.key")
                subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-noenc", "-days", str(days), "-keyout", key, "-out", cert,
                                "-subj", "/CN=zarvo-expiry", "-addext", "subjectAltName=IP:127.0.0.1"],
                               check=True, capture_output=True)
                return cert, key
            cert, key = make(400)
            context = ssl.create_default_context(cafile=cert)
            with Server(env={"ZARVO_TLS_CERT": cert, "ZARVO_TLS_KEY": key}, ssl_context=context) as server:
                self.assertEqual(server.get("/-/health").status, 200)
                self.assertNotIn("Warning: the TLS certificate", server.log)
                samples, _ = parse_metrics(server.get("/-/metrics").text)
                expiry = metric(samples, "zarvo_tls_certificate_expiry_seconds")
                self.assertLess(abs(expiry - (time.time() + 400 * 86400)), 2 * 86400)
                make(10)
                server.proc.send_signal(signal.SIGHUP)
                deadline = time.time() + 10
                while time.time() < deadline and "expires in" not in server.log:
                    time.sleep(0.1)
                self.assertRegex(server.log, "(?m)" + STAMP.pattern + r"Warning: the TLS certificate .*s\.crt expires in (9|10) days")
            context = ssl.create_default_context(cafile=cert)
            with Server(env={"ZARVO_TLS_CERT": cert, "ZARVO_TLS_KEY": key}, ssl_context=context) as server:
                self.assertRegex(server.log, "(?m)" + STAMP.pattern + r"Warning: the TLS certificate .*s\.crt expires in (9|10) days")


def all_files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def make_old(path, days=2):
    t = time.time() - days * 86400
    os.utime(path, (t, t))


class OrphansOnALiveSite(unittest.TestCase):
    def test_named_pictures_keep_their_copies_and_info(self):
        with tempfile.TemporaryDirectory() as outside, Server() as server:
            cookie = server.login()
            # A real stored picture: the server makes its sized copies and its .info file.
            photo = os.path.join(outside, "live.jpg")
            subprocess.run(["vips", "black", os.path.join(outside, "b.v"), "800", "600", "--bands", "3"], check=True)
            subprocess.run(["vips", "jpegsave", os.path.join(outside, "b.v"), photo], check=True)
            with open(photo, "rb") as f:
                data = f.read()
            r = server.post_multipart("/api/promotion/save",
                                      [("PN_NAME", "ของจริง"), ("PN_DATE", "2025-01-01"), ("PN_TIME", "10:00"),
                                       ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
                                      [("PN_IMAGES", "live.jpg", data, "image/jpeg")], cookie=cookie)
            self.assertEqual(r.status, 200, r.text)
            promos = os.path.join(server.site, "images", "promotions")
            sized = os.path.join(promos, "sized")
            deadline = time.time() + 60
            while time.time() < deadline and not (os.path.isdir(sized) and
                                                  any(n.endswith(".info") for n in os.listdir(sized))):
                time.sleep(0.2)
            live = all_files(promos)
            self.assertTrue(any(n.endswith(".info") for n in live), live)
            self.assertTrue(any(n.endswith(".webp") for n in live), live)
            gone = os.path.join(promos, "gone.jpg")
            with open(gone, "wb") as f:
                f.write(b"\xff\xd8\xff gone")
            with open(os.path.join(sized, "gone.jpg.info"), "w") as f:
                f.write("x")
            for rel in all_files(promos):
                make_old(os.path.join(promos, rel))

            r = run_tool(server, "images", "--orphans", "--archive", os.path.join(outside, "archive"))
            self.assertEqual(r.returncode, 0, r.stderr)
            listed = sorted(line.split("\t")[0] for line in r.stdout.splitlines())
            self.assertEqual(listed, ["images/promotions/gone.jpg", "images/promotions/sized/gone.jpg.info"])
            # The report came whole before the moves.
            self.assertIn("images: moving 2 file(s)", r.stderr)
            self.assertEqual(all_files(promos), live)

    def test_a_database_without_rows_or_a_wrong_folder_moves_nothing(self):
        with tempfile.TemporaryDirectory() as outside, Server() as server:
            promos = os.path.join(server.site, "images", "promotions")
            os.makedirs(promos, exist_ok=True)
            for name in ("a.jpg", "b.jpg"):
                path = os.path.join(promos, name)
                with open(path, "wb") as f:
                    f.write(b"\xff\xd8\xff picture")
                make_old(path)
            before = all_files(server.site)
            archive = os.path.join(outside, "archive")
            wrong = os.path.join(outside, "no-such-db-folder")
            r = run_tool(server, "images", "--orphans", "--archive", archive,
                         env={"ZARVO_DB_CONNECTION": f"driver=sqlite;dir={wrong}"})
            self.assertEqual(r.returncode, 1)
            self.assertIn("check ZARVO_DB_CONNECTION", r.stderr)
            self.assertFalse(os.path.exists(wrong))
            self.assertFalse(os.path.exists(archive))
            self.assertEqual(r.stdout, "")

            server.sql("DELETE FROM CONFIG.NEWQZT_PROMOTION_NEWS")
            r = run_tool(server, "images", "--orphans", "--archive", archive)
            self.assertEqual(r.returncode, 1)
            self.assertIn("names no picture at all", r.stderr)
            self.assertEqual(r.stdout, "")
            self.assertFalse(os.path.exists(archive))
            self.assertEqual(all_files(server.site), before)

            r = run_tool(server, "images", "--orphans", "--allow-empty-database")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(l.split("\t")[0] for l in r.stdout.splitlines()),
                             ["images/promotions/a.jpg", "images/promotions/b.jpg"])


class BackupTime(unittest.TestCase):
    def test_last_good_backup_in_the_numbers_and_backups_outside_the_site(self):
        with tempfile.TemporaryDirectory() as backups:
            with Server(backend="sqlite", env={"ZARVO_BACKUP_DIR": backups}) as server:
                samples, _ = parse_metrics(server.get("/-/metrics").text)
                self.assertNotIn(("zarvo_backup_last_success_seconds", ()), samples)
                before = time.time()
                r = run_tool(server, "backup", backups)
                self.assertEqual(r.returncode, 0, r.stderr)
                samples, types = parse_metrics(server.get("/-/metrics").text)
                self.assertEqual(types["zarvo_backup_last_success_seconds"], "gauge")
                self.assertLessEqual(abs(samples[("zarvo_backup_last_success_seconds", ())] - before), 5)
                inside = run_tool(server, "backup", os.path.join(server.site, "backups"))
                self.assertEqual(inside.returncode, 1)
                self.assertIn("lies inside the site folder", inside.stderr)
                self.assertFalse(os.path.exists(os.path.join(server.site, "backups")))


@unittest.skipUnless(os.geteuid() == 0, "giving files to another user needs root")
class RestoreOwnership(unittest.TestCase):
    """Run as root (as the README shows), restore gives the files to the folders' owner."""

    def test_restored_files_belong_to_the_service_user(self):
        service = 65534  # nobody: a user that is not the one running the restore
        with tempfile.TemporaryDirectory() as backups, Server(backend="sqlite") as server:
            cookie = server.login()
            r = server.post_multipart("/api/promotion/save",
                                      [("PN_NAME", "คืน"), ("PN_DATE", "2025-01-01"), ("PN_TIME", "10:00"),
                                       ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
                                      [("PN_IMAGES", "r.jpg", b"\xff\xd8\xff restore", "image/jpeg")], cookie=cookie)
            self.assertEqual(r.status, 200, r.text)
            self.assertEqual(run_tool(server, "backup", backups).returncode, 0)
            target = Server(backend="sqlite")
            try:
                target.prepare()
                for name in os.listdir(target.dbdir):
                    os.remove(os.path.join(target.dbdir, name))
                owned = [target.dbdir] + [os.path.join(target.site, "images", f) for f in ("promotions", "news")]
                for d in owned:
                    os.makedirs(d, exist_ok=True)
                    os.chown(d, service, service)
                restore = run_tool(target, "restore", backups)
                self.assertEqual(restore.returncode, 0, restore.stderr)
                restored = [os.path.join(d, f) for d in owned for f in all_files(d)]
                self.assertTrue(any(p.endswith("CONFIG.sqlite") for p in restored), restored)
                self.assertTrue(any("/promotions/" in p for p in restored), restored)
                for p in restored + owned:
                    st = os.lstat(p)
                    self.assertEqual((st.st_uid, st.st_gid), (service, service), p)
            finally:
                target.cleanup()


class LibraryMessages(unittest.TestCase):
    def test_a_damaged_png_leaves_only_stamped_lines(self):
        with tempfile.TemporaryDirectory() as tmp, Server() as server:
            cookie = server.login()
            v, png = os.path.join(tmp, "b.v"), os.path.join(tmp, "ok.png")
            subprocess.run(["vips", "black", v, "1200", "900", "--bands", "3"], check=True)
            subprocess.run(["vips", "pngsave", v, png], check=True)
            with open(png, "rb") as f:
                data = f.read()
            # A chunk whose type is not letters after the header: the decoder warns and goes on.
            ihdr_end = 8 + 12 + struct.unpack(">I", data[8:12])[0]
            damaged = data[:ihdr_end] + struct.pack(">I", 4) + b"\x01\x02\x03\x04abcd\0\0\0\0" + data[ihdr_end:]
            mark = server.log_mark()
            for name, body in (("damaged.png", damaged), ("cut.png", data[:len(data) // 2])):
                r = server.post_multipart("/api/promotion/save",
                                          [("PN_NAME", "เสีย"), ("PN_DATE", "2025-01-01"), ("PN_TIME", "10:00"),
                                           ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
                                          [("PN_IMAGES", name, body, "image/png")], cookie=cookie)
                self.assertIn(r.status, (200, 400), r.text)
            sized = os.path.join(server.site, "images", "promotions", "sized")
            deadline = time.time() + 60
            while time.time() < deadline and "invalid chunk type" not in server.log:
                time.sleep(0.2)
            log = server.log_since(mark, settle=0.5)
            self.assertIn("invalid chunk type", log)
            for line in log.splitlines():
                self.assertRegex(line, STAMP)
            self.assertNotIn("VIPS-WARNING **", log)
            self.assertTrue(os.path.isdir(sized))

    def test_a_drawing_is_said_once_and_is_no_error(self):
        with Server() as server:
            folder = os.path.join(server.site, "images", "promotions")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "drawing.svg"), "w") as f:
                f.write('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>')
            mark = server.log_mark()
            for _ in range(5):
                self.assertEqual(server.get("/images/promotions/sized/drawing.svg.640.webp").status, 404)
            log = server.log_since(mark, settle=0.3)
            self.assertEqual(log.count("drawing.svg is a drawing (SVG)"), 1, log)
            self.assertNotIn("❌", log)


    @unittest.skipUnless(BACKEND == "sqlite", "the embedded database's own notices")
    def test_sqlite_notices_are_stamped_lines(self):
        with Server() as server:
            cookie = server.login()
            r = server.post_multipart("/api/promotion/save",
                                      [("PN_NAME", "วอล"), ("PN_DATE", "2025-01-01"), ("PN_TIME", "10:00"),
                                       ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
                                      [("PN_IMAGES", "w.jpg", b"\xff\xd8\xff wal", "image/jpeg")], cookie=cookie)
            self.assertEqual(r.status, 200, r.text)
            self.assertTrue(os.path.getsize(os.path.join(server.dbdir, "CONFIG.sqlite-wal")) > 0)
            server.proc.kill()  # the write-ahead log is left for the next start to recover
            server.proc.wait(10)
            server.start()
            self.assertEqual(server.get("/index.html").status, 200)
            deadline = time.time() + 10
            while time.time() < deadline and "recovered" not in server.log:
                time.sleep(0.1)
            self.assertRegex(server.log, "(?m)" + STAMP.pattern + r"SQLite \(.*\): recovered \d+ frames from WAL file")
            for line in server.log.splitlines():
                self.assertRegex(line, STAMP)


class OperatorRoutes(unittest.TestCase):
    def test_protection_headers_and_new_series(self):
        with Server() as server:
            for path in ("/-/health", "/-/ready", "/-/metrics", "/-/nothing"):
                with self.subTest(path=path):
                    r = server.get(path)
                    self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                    self.assertEqual(r.header("X-Frame-Options"), "DENY")
                    self.assertEqual(r.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'")
            server.get("/index.html")
            samples, types = parse_metrics(server.get("/-/metrics").text)
            self.assertEqual(metric(samples, "zarvo_http_route_requests_total", route="/", status="2xx"), 1)
            self.assertEqual(types["zarvo_http_route_request_duration_seconds"], "histogram")
            self.assertGreater(metric(samples, "process_resident_memory_bytes"), 1 << 20)
            self.assertGreater(metric(samples, "process_open_fds"), 3)
            self.assertGreater(metric(samples, "process_start_time_seconds"), time.time() - 600)
            self.assertLessEqual(metric(samples, "process_start_time_seconds"), time.time())
            builds = [k for k in samples if k[0] == "zarvo_build_info"]
            self.assertEqual(len(builds), 1)
            for name in ("zarvo_image_queue_depth", "zarvo_image_queue_dropped_total", "zarvo_uploads_refused_total"):
                self.assertIn(name, types)


    def test_promtool_accepts_a_live_scrape(self):
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool is missing: scripts/setup.sh installs Debian's prometheus")
        with Server() as server:
            # Every kind of series present: answers of several routes and classes, a refusal.
            server.get("/index.html")
            server.get("/no-such-page")
            server.login()
            raw_exchange(server, b"GARBAGE\r\n\r\n")
            text = server.get("/-/metrics").body
        out = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(out.stdout + out.stderr, b"")


if __name__ == "__main__":
    unittest.main()
