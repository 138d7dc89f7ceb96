"""HTTPS on the listening port (ZARVO_TLS_CERT, ZARVO_TLS_KEY), with certificates made
for the test by `openssl req`: a staff task over TLS, start-up refused on a bad
certificate or key without showing the key, the certificate read again on SIGHUP while
open connections go on, plain HTTP and stalled handshakes on the TLS port."""
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness import Server, read_until_closed, staff_member

STAFF_USER = "tls_it"
STAFF_PASSWORD = "pw-ทดสอบทีแอลเอส"


add_staff = staff_member("E9201", STAFF_USER, STAFF_PASSWORD, "ทีแอลเอส", nick="ที")


def make_cert(directory, name, key_type=("ec", "ec_paramgen_curve:P-256")):
    """A self-signed certificate for 127.0.0.1 and localhost; returns (cert path, key path)."""
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    algorithm, option = key_type
    subprocess.run(["openssl", "req", "-x509", "-newkey", algorithm, "-pkeyopt", option, "-noenc", "-days", "2",
                    "-keyout", key, "-out", cert, "-subj", f"/CN=zarvo-test-{name}",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    return cert, key


def key_lines(key):
    """The lines of the key's secret body, each of which must never be printed."""
    with open(key, encoding="ascii") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("-----")]


def der(cert):
    with open(cert, encoding="ascii") as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def trusting(*certs):
    context = ssl.create_default_context(cafile=certs[0])
    for cert in certs[1:]:
        context.load_verify_locations(cafile=cert)
    return context


def tls_env(cert, key, **extra):
    env = {"ZARVO_TLS_CERT": cert, "ZARVO_TLS_KEY": key}
    env.update(extra)
    return env


class CertDir(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zarvo-tls-")
        cls.cert, cls.key = make_cert(cls.dir, "first")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)


class StaffTaskOverTls(CertDir):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = Server(demo=False, setup_db=add_staff, env=tls_env(cls.cert, cls.key),
                            ssl_context=trusting(cls.cert))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        super().tearDownClass()

    def test_login_upload_and_list_over_https(self):
        self.assertIn(f"✅ Server running at https://localhost:{self.server.port}", self.server.stdout)
        r = self.server.post_form("/login", {"USER": STAFF_USER, "PASS": STAFF_PASSWORD})
        self.assertEqual(r.status, 303, r)
        self.assertEqual(r.header("Location"), "/backend_setting/main.html")
        set_cookie = [v for v in r.header_all("Set-Cookie") if v.startswith("zarvo-session=")]
        self.assertEqual(len(set_cookie), 1)
        self.assertIn("Secure", set_cookie[0])
        cookie = set_cookie[0].split(";", 1)[0]

        name = "โปรผ่านทีแอลเอส-" + os.urandom(3).hex()
        data = b"\xff\xd8\xff\xe0" + os.urandom(300_000)  # a JPEG-looking picture beyond one TLS record and the response buffer
        r = self.server.post_multipart(
            "/api/promotion/save",
            fields=[("PN_NAME", name), ("PN_DATE", "2026-12-15"), ("PN_TIME", "10:00:00"), ("PN_STATUS", "P"),
                    ("PN_STATUSCLOSE", "O")],
            files=[("PN_IMAGES", "photo.jpg", data, "image/jpeg")], cookie=cookie)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(json.loads(r.body), {"message": "บันทึกข้อมูลเสร็จแล้ว 1 รายการ", "success": True})
        stored = self.server.sql("SELECT PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_NAME = ?", (name,))
        self.assertEqual(len(stored), 1)
        with open(os.path.join(self.server.site, "images", "promotions", stored[0][0]), "rb") as f:
            self.assertEqual(f.read(), data)

        r = self.server.get("/backend_setting/main_promotion.html", cookie=cookie)
        self.assertEqual(r.status, 200, r)
        self.assertIn(name, r.text)
        # The file goes out through TLS (no kernel copy), whole.
        r = self.server.get("/images/promotions/" + stored[0][0])
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Length"), str(len(data)))
        self.assertEqual(r.body, data)

    def test_client_slow_to_read_gets_every_body_whole(self):
        # Responses pile up while the client does not read: on the event loop (a file
        # request without a body) and on a worker (the same with a one-byte body).
        folder = os.path.join(self.server.site, "images", "promotions")
        os.makedirs(folder, exist_ok=True)
        files = {"small.bin": os.urandom(50_000), "big.bin": os.urandom(3_000_000)}
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        asked = (["big.bin"] + ["small.bin"] * 6) * 3
        request = b""
        for i, name in enumerate(asked):
            request += f"GET /images/promotions/{name} HTTP/1.1\r\nHost: localhost\r\n".encode()
            request += b"Content-Length: 1\r\n\r\nx" if i % 3 == 2 else b"\r\n"
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)  # the server's writes fill it often
        raw.settimeout(30)
        raw.connect(("127.0.0.1", self.server.port))
        with trusting(self.cert).wrap_socket(raw, server_hostname="127.0.0.1") as s:
            s.sendall(request)
            time.sleep(1.5)
            reader = s.makefile("rb")
            for name in asked:
                status = reader.readline()
                self.assertTrue(status.startswith(b"HTTP/1.1 200 "), status)
                length = None
                while (line := reader.readline()) not in (b"\r\n", b""):
                    field, _, value = line.decode("latin-1").partition(":")
                    if field.lower() == "content-length":
                        length = int(value)
                self.assertEqual(length, len(files[name]))
                self.assertEqual(reader.read(length), files[name])

    def test_tls_1_2_and_1_3_with_http_1_1(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                context = trusting(self.cert)
                context.minimum_version = context.maximum_version = version
                context.set_alpn_protocols(["h2", "http/1.1"])
                con = http.client.HTTPSConnection("127.0.0.1", self.server.port, timeout=30, context=context)
                try:
                    con.request("GET", "/")
                    r = con.getresponse()
                    r.read()
                    self.assertEqual(r.status, 200)
                    self.assertEqual(con.sock.version(), {ssl.TLSVersion.TLSv1_2: "TLSv1.2",
                                                          ssl.TLSVersion.TLSv1_3: "TLSv1.3"}[version])
                    self.assertEqual(con.sock.selected_alpn_protocol(), "http/1.1")
                finally:
                    con.close()

    def test_plain_http_to_the_tls_port_is_refused_and_the_server_goes_on(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
            s.sendall(b"GET /backend_setting/main.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
            reply = read_until_closed(s, limit=15)
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), reply[:200])
        self.assertIn(b"https://", reply)
        self.assertIn(b"Connection: close", reply)
        self.assertEqual(self.server.get("/").status, 200)

    def test_untrusted_client_and_garbage_do_not_hurt_the_server(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
            s.sendall(os.urandom(2000))
            read_until_closed(s, limit=15)
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
                ssl.create_default_context().wrap_socket(s, server_hostname="localhost")
        self.assertEqual(self.server.get("/").status, 200)
        self.assertIsNone(self.server.proc.poll())


class StartUpRefused(CertDir):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other_cert, cls.other_key = make_cert(cls.dir, "other")
        _, cls.rsa_key = make_cert(cls.dir, "rsa", ("rsa", "rsa_keygen_bits:2048"))

    def start_failing(self, env):
        server = Server(demo=False, env=env)
        try:
            server.start(wait=False)
            code = server.wait_exit(30)
            return code, server.stdout + server.log
        finally:
            server.cleanup()

    def test_bad_certificate_or_key_stops_start_up_without_showing_the_key(self):
        missing = os.path.join(self.dir, "missing.crt")
        cases = [
            ("missing certificate", tls_env(missing, self.key),
             f"Invalid TLS settings: certificate file {missing}: cannot read it: No such file or directory"),
            ("missing key", tls_env(self.cert, missing),
             f"Invalid TLS settings: key file {missing}: cannot read it: No such file or directory"),
            ("certificate is a folder", tls_env(self.dir, self.key),
             f"Invalid TLS settings: certificate file {self.dir}: cannot read it: Is a directory"),
            ("key of another certificate", tls_env(self.cert, self.other_key),
             f"Invalid TLS settings: key file {self.other_key} does not match the certificate {self.cert}"),
            ("key of another kind", tls_env(self.cert, self.rsa_key),
             f"Invalid TLS settings: key file {self.rsa_key} does not match the certificate {self.cert}"),
            ("key given as the certificate", tls_env(self.key, self.key),
             f"Invalid TLS settings: certificate file {self.key}: no usable PEM certificate in it"),
            ("certificate given as the key", tls_env(self.cert, self.cert),
             f"Invalid TLS settings: key file {self.cert}: no usable PEM private key in it"),
            ("key without certificate", {"ZARVO_TLS_KEY": self.key},
             "Invalid settings: ZARVO_TLS_KEY is set but ZARVO_TLS_CERT is missing or empty"),
            ("certificate without key", {"ZARVO_TLS_CERT": self.cert},
             "Invalid settings: ZARVO_TLS_CERT is set but ZARVO_TLS_KEY is missing or empty"),
        ]
        secrets = key_lines(self.key) + key_lines(self.other_key) + key_lines(self.rsa_key)
        for name, env, message in cases:
            with self.subTest(name):
                code, output = self.start_failing(env)
                self.assertEqual(code, 1, output)
                self.assertIn(message, output)
                self.assertNotIn("Server running", output)
                for line in secrets:
                    self.assertNotIn(line, output)


class ReloadOnSighup(CertDir):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.second_cert, cls.second_key = make_cert(cls.dir, "second")
        cls.live_cert = os.path.join(cls.dir, "live.crt")
        cls.live_key = os.path.join(cls.dir, "live.key")
        cls.put(cls.cert, cls.key)
        cls.context = trusting(cls.cert, cls.second_cert)
        cls.server = Server(env=tls_env(cls.live_cert, cls.live_key), ssl_context=cls.context)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        super().tearDownClass()

    @classmethod
    def put(cls, cert, key):
        """Puts the files in place as a renewal would: written aside, then renamed."""
        for source, target in ((cert, cls.live_cert), (key, cls.live_key)):
            shutil.copyfile(source, target + ".new")
            os.replace(target + ".new", target)

    def hang_up(self, expect):
        mark = self.server.log_mark()
        os.kill(self.server.proc.pid, signal.SIGHUP)
        deadline = time.time() + 10
        while expect not in self.server.log_since(mark, settle=0.05):
            if time.time() > deadline:
                self.fail(f"no {expect!r} in the log: {self.server.log_since(mark)!r}")
        return self.server.log_since(mark)

    def served_cert(self):
        con = http.client.HTTPSConnection("127.0.0.1", self.server.port, timeout=30, context=self.context)
        try:
            con.request("GET", "/")
            r = con.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
            return con.sock.getpeercert(binary_form=True)
        finally:
            con.close()

    def get_on(self, con):
        con.request("GET", "/")
        r = con.getresponse()
        r.read()
        return r.status

    def test_1_new_certificate_for_new_connections_while_an_open_one_goes_on(self):
        old = http.client.HTTPSConnection("127.0.0.1", self.server.port, timeout=30, context=self.context)
        try:
            self.assertEqual(self.get_on(old), 200)
            self.assertEqual(old.sock.getpeercert(binary_form=True), der(self.cert))
            self.put(self.second_cert, self.second_key)
            self.hang_up(f"http: SIGHUP received: TLS certificate {self.live_cert} read again")
            self.assertEqual(self.served_cert(), der(self.second_cert))
            # The open keep-alive connection is the same one, with its certificate.
            sock = old.sock
            self.assertEqual(self.get_on(old), 200)
            self.assertIs(old.sock, sock)
            self.assertEqual(old.sock.getpeercert(binary_form=True), der(self.cert))
        finally:
            old.close()

    def test_2_failed_reload_keeps_the_current_certificate(self):
        self.put(self.second_cert, self.second_key)
        self.hang_up("read again")
        garbage = os.path.join(self.dir, "garbage.pem")
        with open(garbage, "w", encoding="ascii") as f:
            f.write("not a certificate\n")
        for name, cert, key in (("mismatched key", self.second_cert, self.key),
                                ("not a certificate", garbage, self.second_key)):
            with self.subTest(name):
                self.put(cert, key)
                log = self.hang_up("http: SIGHUP received: cannot read the TLS certificate again, "
                                   "the current one stays: ")
                for line in key_lines(self.key) + key_lines(self.second_key):
                    self.assertNotIn(line, log)
                self.assertEqual(self.served_cert(), der(self.second_cert))
        self.assertIsNone(self.server.proc.poll())
        self.put(self.second_cert, self.second_key)


class StalledHandshake(CertDir):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = Server(env=tls_env(cls.cert, cls.key, ZARVO_HEADER_TIMEOUT="1", ZARVO_KEEPALIVE_TIMEOUT="30"),
                            ssl_context=trusting(cls.cert))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        super().tearDownClass()

    def test_stalled_handshake_is_closed_by_the_header_time_limit(self):
        # A client that connects and says nothing, and one that stops inside its hello.
        for name, sent in (("silent", b""), ("half a hello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")):
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
                    s.sendall(sent)
                    started = time.monotonic()
                    reply = read_until_closed(s, limit=20)
                    waited = time.monotonic() - started
                self.assertEqual(reply, b"")
                self.assertGreaterEqual(waited, 0.9)
                self.assertLess(waited, 10)
        self.assertEqual(self.server.get("/").status, 200)


if __name__ == "__main__":
    unittest.main()
