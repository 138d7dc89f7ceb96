"""Starts the real zarvo-web binary on a temporary site directory and database and
speaks HTTP to it.

The suite runs on either database backend, chosen by ZARVO_TEST_BACKEND:
  sqlite (default)  the embedded backend on a temporary directory;
  tds               the SQL Server backend (ODBC + FreeTDS) through the project's TDS
                    test server, which answers from the same SQLite files.
Either way the test can read and change the rows directly with `server.db()`.
"""
import base64
import datetime
import hashlib
import hmac
import json
import http.client
import os
import re
import secrets
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("ZARVO_BIN", os.path.join(ROOT, "build", "dev", "zarvo-web"))
BACKEND = os.environ.get("ZARVO_TEST_BACKEND", "sqlite")
TDS_SERVER = os.path.join(ROOT, "tests", "tds", "tds_server.py")
TDS_USER = "zarvo_web"
TDS_PASSWORD = "Test-" + secrets.token_hex(8)


class PortTaken(Exception):
    """The server could not bind the port chosen for it: another socket took it first."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Folders the server stores uploads in, under the site directory. A test's site starts
# with them empty whatever the checkout holds (scripts/demo.sh fills them there).
UPLOAD_FOLDERS = (os.path.join("images", "promotions"), os.path.join("images", "news"))


def site_copy_ignore(directory, names):
    """For shutil.copytree of a site: leaves out node_modules and what the upload
    folders hold."""
    skipped = {"node_modules"} & set(names)
    for folder in UPLOAD_FOLDERS:
        if os.path.normpath(directory).endswith(os.sep + folder):
            skipped |= set(names)
    return skipped


def read_sql(*parts):
    with open(os.path.join(ROOT, "sql", *parts), encoding="utf-8") as f:
        return f.read()


def create_databases(directory, demo=True):
    """Creates CONFIG.sqlite and ZARVODB.sqlite with the schema, and the demo rows."""
    for name, schema, data in (("CONFIG", "config_schema.sql", "config_data.sql"),
                               ("ZARVODB", "zarvodb_schema.sql", "zarvodb_data.sql")):
        con = sqlite3.connect(os.path.join(directory, name + ".sqlite"))
        con.executescript(read_sql("sqlite", schema))
        if demo:
            con.executescript(read_sql("demo", data))
        con.commit()
        con.close()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body        # bytes

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8")

    def __repr__(self):
        return f"<Response {self.status} {self.body[:200]!r}>"


class Server:
    """One running server. Use as a context manager or call start()/stop()."""

    def __init__(self, demo=True, site=None, backend=None, env=None, setup_db=None, ssl_context=None):
        self.backend = backend or BACKEND
        self.ssl_context = ssl_context  # set: request() speaks HTTPS, trusting what it trusts
        self.demo = demo
        self.site_source = site if site is not None else os.path.join(ROOT, "site")
        self.extra_env = env or {}
        self.setup_db = setup_db
        self.tmp = tempfile.mkdtemp(prefix="zarvo-it-")
        self.site = os.path.join(self.tmp, "site")
        self.dbdir = os.path.join(self.tmp, "db")
        self.tmpdir = os.path.join(self.tmp, "uploads-tmp")
        self.session_key = secrets.token_urlsafe(24)
        self.proc = None
        self.tds = None
        self._stdout = []
        self._stderr = []

    # ---- life cycle -------------------------------------------------------
    def prepare(self):
        shutil.copytree(self.site_source, self.site, symlinks=True, ignore=site_copy_ignore)
        os.makedirs(self.dbdir)
        os.makedirs(self.tmpdir)
        create_databases(self.dbdir, self.demo)
        if self.setup_db:
            con = self.db()
            self.setup_db(con)
            con.commit()
            con.close()

    def connection_string(self):
        if self.backend == "tds":
            return (f"server=127.0.0.1;user id={TDS_USER};password={TDS_PASSWORD};"
                    f"port={self.tds_port};database=CONFIG;encrypt=disable")
        return f"driver=sqlite;dir={self.dbdir}"

    def start_tds(self, port=None):
        """Starts the TDS test server; given the port of a stopped one, restarts it there."""
        self.tds_port = port or free_port()
        self.tds = subprocess.Popen(
            [sys.executable, TDS_SERVER, "--dir", self.dbdir, "--port", str(self.tds_port),
             "--user", TDS_USER, "--password", TDS_PASSWORD,
             "--fail-file", os.path.join(self.tmp, "tds-fail"),
             "--hang-file", os.path.join(self.tmp, "tds-hang")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.tds.stdout.readline()
        if "listening" not in line:
            raise RuntimeError("TDS test server did not start: " + line)
        threading.Thread(target=self.tds.stdout.read, daemon=True).start()

    def stop_tds(self):
        if self.tds:
            self.tds.terminate()
            self.tds.wait(10)
            self.tds.stdout.close()
            self.tds = None

    def command(self):
        """The program started for the server and its arguments."""
        return [BINARY]

    def start(self, wait=True):
        if not os.path.isdir(self.site):
            self.prepare()
        if self.backend == "tds" and self.tds is None:
            self.start_tds()
        if self.proc is not None and self.proc.poll() is not None:
            self.release_output()  # a test ended the last one itself
        # The port free_port() found may be taken by another socket before the server
        # binds it (any outgoing connection may be given it): then another port is tried.
        for _ in range(3):
            self._launch(free_port())
            if not wait:
                return self
            try:
                self._wait_listening()
                return self
            except PortTaken:
                pass
        raise RuntimeError(f"server found no free port in three tries: {self.log}")

    def _launch(self, port):
        self.port = port
        env = dict(os.environ)
        env.update({
            "ZARVO_DB_CONNECTION": self.connection_string(),
            "ZARVO_SESSION_KEY": self.session_key,
            "ZARVO_LISTEN": f"127.0.0.1:{self.port}",
            "ZARVO_SITE_DIR": self.site,
            "TMPDIR": self.tmpdir,
            "TZ": env.get("TZ", "Asia/Bangkok"),
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        env.update(self.extra_env)
        # A test may listen elsewhere than loopback: "{port}" in its address is the port
        # chosen here, so start() can still wait for it.
        if env["ZARVO_LISTEN"]:
            env["ZARVO_LISTEN"] = env["ZARVO_LISTEN"].replace("{port}", str(self.port))
        env = {k: v for k, v in env.items() if v is not None}  # None: leave the variable out
        self.proc = subprocess.Popen(self.command(), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, encoding="utf-8",
                                     errors="replace")
        self._stdout, self._stderr = [], []
        self._ready = threading.Event()

        def pump(stream, sink, watch):
            for line in stream:
                sink.append(line)
                if watch and line.startswith("✅ Server running at "):
                    self._ready.set()
            self._ready.set()  # the process ended

        self._pumps = [threading.Thread(target=pump, args=(self.proc.stdout, self._stdout, True), daemon=True),
                       threading.Thread(target=pump, args=(self.proc.stderr, self._stderr, False), daemon=True)]
        for t in self._pumps:
            t.start()

    def _port_chosen_here(self):
        listen = self.extra_env.get("ZARVO_LISTEN")
        return listen is None or "{port}" in listen

    def _wait_listening(self):
        """Waits until the server says it runs and answers a connection on its port."""
        self._ready.wait(30)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self.release_output()
                if self._port_chosen_here() and "address already in use" in self.log:
                    raise PortTaken()
                raise RuntimeError(f"server ended at start (exit {self.proc.returncode}): {self.log}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"server does not listen on port {self.port}; its log: {self.log[-3000:]}")

    def wait_exit(self, timeout=30):
        code = self.proc.wait(timeout)
        self.release_output()
        return code

    def stop(self):
        if self.proc:
            end_process(self.proc)
            self.release_output()
        self.stop_tds()

    def release_output(self):
        """Once the process has ended: its last lines are taken and its pipes closed."""
        for t in self._pumps:  # they end at the end of the process's output
            t.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # ---- observing --------------------------------------------------------
    @property
    def stdout(self):
        return "".join(self._stdout)

    @property
    def log(self):
        return "".join(self._stderr)

    def log_mark(self):
        """The position after every line logged so far: waits until the log is quiet, so
        that lines of earlier requests still on their way do not land after the mark."""
        deadline = time.time() + 2
        seen = len(self._stderr)
        while time.time() < deadline:
            time.sleep(0.1)
            if len(self._stderr) == seen:
                break
            seen = len(self._stderr)
        return seen

    def log_since(self, mark, settle=0.2):
        time.sleep(settle)
        return "".join(self._stderr[mark:])

    def db(self):
        """A SQLite connection with CONFIG and ZARVODB attached, as the server sees them."""
        con = sqlite3.connect(":memory:", timeout=30)
        con.execute("ATTACH DATABASE ? AS CONFIG", (os.path.join(self.dbdir, "CONFIG.sqlite"),))
        con.execute("ATTACH DATABASE ? AS ZARVODB", (os.path.join(self.dbdir, "ZARVODB.sqlite"),))
        return con

    def sql(self, statement, params=()):
        con = self.db()
        try:
            cur = con.execute(statement, params)
            rows = cur.fetchall()
            con.commit()
            return rows
        finally:
            con.close()

    def fail_statements(self, substring):
        """Makes every statement containing `substring` fail (TDS backend only)."""
        with open(os.path.join(self.tmp, "tds-fail"), "w", encoding="utf-8") as f:
            f.write(substring)

    # ---- speaking HTTP ----------------------------------------------------
    def request(self, method, path, body=None, headers=None, cookie=None):
        return send_request(self.port, method, path, body=body, headers=headers, cookie=cookie,
                            ssl_context=self.ssl_context)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post_form(self, path, fields, cookie=None):
        from urllib.parse import urlencode
        return self.request("POST", path, body=urlencode(fields), cookie=cookie,
                            headers={"Content-Type": "application/x-www-form-urlencoded"})

    def post_json(self, path, value, cookie=None, raw=None):
        import json
        body = raw if raw is not None else json.dumps(value)
        return self.request("POST", path, body=body, cookie=cookie,
                            headers={"Content-Type": "application/json"})

    def post_multipart(self, path, fields=(), files=(), cookie=None):
        """fields: [(name, value)]; files: [(name, filename, bytes, content_type)]."""
        body, ctype = multipart_body(fields, files)
        return self.request("POST", path, body=body, cookie=cookie,
                            headers={"Content-Type": ctype})

    def login(self, user="demo", password="demo1234"):
        """Logs in and returns the Cookie header value for later requests."""
        r = self.post_form("/login", {"USER": user, "PASS": password})
        if r.status != 303 or r.header("Location") != "/backend_setting/main.html":
            raise AssertionError(f"login failed: {r.status} {r.header('Location')}")
        return cookie_from(r)


def end_process(proc, grace=10):
    """Stops a child still running: SIGTERM, then SIGKILL once `grace` seconds have passed."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(grace)


def send_request(port, method, path, body=None, headers=None, cookie=None, ssl_context=None):
    """One request on a fresh connection to 127.0.0.1:`port`; HTTPS when `ssl_context` is given."""
    if ssl_context is not None:
        con = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=ssl_context)
    else:
        con = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        hdrs = dict(headers or {})
        if cookie:
            hdrs["Cookie"] = cookie
        if isinstance(body, str):
            body = body.encode("utf-8")
        con.request(method, path, body=body, headers=hdrs)
        r = con.getresponse()
        return Response(r.status, r.getheaders(), r.read())
    finally:
        con.close()


def staff_member(emp_id, user, password, last_name, nick="ที"):
    """A setup_db function adding one working staff member who can log in."""
    def add(con):
        con.execute("INSERT INTO ZARVODB.EMPLOYEE (EMP_ID, US_NAME, BARCODE, US_PASSWD, TNAME, FNAME, LNAME, NICK,"
                    " EM_STATUS) VALUES (?, ?, ?, ?, 'นาย', 'ทดสอบ', ?, ?, 'NM')",
                    (emp_id, user, emp_id[1:], password, last_name, nick))
    return add


def run_tool(server, *args, env=None):
    """Runs `zarvo-web ARGS` with the server's settings; returns the finished process."""
    e = dict(os.environ)
    e.update({"ZARVO_DB_CONNECTION": server.connection_string(), "ZARVO_SITE_DIR": server.site,
              "ZARVO_SESSION_KEY": None, "ASAN_OPTIONS": "detect_leaks=0", "TZ": "Asia/Bangkok"})
    e.update(env or {})
    e = {k: v for k, v in e.items() if v is not None}
    return subprocess.run([BINARY, *args], env=e, capture_output=True, text=True, timeout=120)


def wait_for_file(server, path, timeout=120):
    """Waits until `path` exists (a sized copy made in the background, say); fails the
    test with the end of the server's log when it does not appear."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path):
            return
        time.sleep(0.2)
    raise AssertionError(f"{path} did not appear; log:\n{server.log[-3000:]}")


def connect(server, timeout=30, source=None):
    """A raw TCP connection to the server, from the loopback address `source` if given
    (127.0.0.x addresses stand for different clients)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect(("127.0.0.1", server.port))
    except OSError:
        s.close()
        raise
    return s


def read_until_closed(sock, limit=30):
    """Everything the server sends until it closes; raises socket.timeout past `limit`."""
    sock.settimeout(limit)
    out = bytearray()
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        out += data
    return bytes(out)


# The session cookie and its lifetime in seconds.
COOKIE = "zarvo-session"
MAX_AGE = 2592000


def b64(data):
    return base64.urlsafe_b64encode(data).decode("ascii")


def serialize(values):
    """The session values as the server stores them: length-prefixed keys and values."""
    out = b""
    for k, v in sorted((k.encode(), v.encode()) for k, v in values.items()):
        out += b"%d:%s%d:%s" % (len(k), k, len(v), v)
    return out


def forge_cookie(key, values, timestamp=None, name=COOKIE):
    """A cookie value signed with the server's key, as if the server had written it."""
    ts = str(int(time.time()) if timestamp is None else timestamp).encode()
    payload = b64(serialize(values)).encode()
    mac = hmac.new(key.encode(), name.encode() + b"|" + ts + b"|" + payload, hashlib.sha256).digest()
    return b64(ts + b"|" + payload + b"|" + mac)


def credential_tag(key, emp_id, password):
    """The tag of an employee's id and password a login writes into the session
    ("credential"): HMAC-SHA256 under the session key over "credential||<id>|<password>",
    its first 16 bytes in base64url. A forged staff cookie needs it to be admitted."""
    mac = hmac.new(key.encode(), b"credential||" + emp_id.encode() + b"|" + password.encode(), hashlib.sha256)
    return b64(mac.digest()[:16])


def cookie_from(response, name=COOKIE):
    for value in response.header_all("Set-Cookie"):
        first = value.split(";", 1)[0]
        if first.startswith(name + "="):
            return first
    return None


def multipart_body(fields=(), files=()):
    boundary = "----zarvo" + secrets.token_hex(12)
    out = bytearray()
    for name, value in fields:
        out += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n".encode()
        out += value.encode("utf-8") if isinstance(value, str) else value
        out += b"\r\n"
    for name, filename, data, ctype in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                f"filename=\"{filename}\"\r\nContent-Type: {ctype}\r\n\r\n").encode("utf-8")
        out += data
        out += b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return bytes(out), f"multipart/form-data; boundary={boundary}"


class ServerTest(unittest.TestCase):
    """A test case with one demo server shared by its tests."""
    demo = True
    site = None
    setup_db = None  # a staticmethod taking a sqlite3 connection, run before start
    env = None  # settings added to the server's environment

    @classmethod
    def setUpClass(cls):
        cls.server = Server(demo=cls.demo, site=cls.site, setup_db=cls.setup_db, env=cls.env)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()


# ---- reading the access log and the numbers ------------------------------
# One line of the combined log format with the duration appended.
COMBINED = re.compile(
    r'^(?P<client>\S+) - (?P<user>\S+) \[(?P<time>[^\]]+)\] "(?P<request>(?:[^"\\]|\\.)*)" '
    r'(?P<status>\d{3}) (?P<bytes>\d+) "(?P<referrer>(?:[^"\\]|\\.)*)" "(?P<agent>(?:[^"\\]|\\.)*)" '
    r'(?P<duration>\d+\.\d{3})$')


def unquote(field):
    return None if field == "-" else re.sub(r"\\(.)", r"\1", field)


def parse_combined(line):
    m = COMBINED.match(line)
    if not m:
        raise AssertionError("not a combined log line: " + line)
    method, target, protocol = m["request"].split(" ")
    return {
        "client": m["client"], "user": None if m["user"] == "-" else m["user"],
        "time": datetime.datetime.strptime(m["time"], "%d/%b/%Y:%H:%M:%S %z"),
        "method": method, "target": target, "protocol": protocol,
        "status": int(m["status"]), "bytes": int(m["bytes"]),
        "referrer": unquote(m["referrer"]), "user_agent": unquote(m["agent"]),
        "duration_ms": float(m["duration"]),
    }


def parse_json(line):
    v = json.loads(line)
    v["time"] = datetime.datetime.fromisoformat(v["time"])
    return v


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [l.rstrip("\n") for l in f if l.strip()]


def wait_for_lines(path, count, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        lines = read_lines(path)
        if len(lines) >= count:
            return lines
        time.sleep(0.05)
    return read_lines(path)


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*",?)*)\})? '
                    r'(-?(?:\d+(?:\.\d*)?(?:[eE][-+]?\d+)?|\+Inf|NaN))$')


def parse_metrics(text):
    """Parses the Prometheus text format strictly; returns {(name, labels): value} and types."""
    types, samples = {}, {}
    for line in text.split("\n"):
        if not line:
            continue
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge", "histogram", "summary", "untyped"), line
            assert name not in types, "TYPE twice: " + name
            types[name] = kind
            continue
        assert not line.startswith("#"), line
        m = SAMPLE.match(line)
        assert m, "not a sample line: " + line
        name, labels, value = m.groups()
        base = re.sub(r"_(bucket|sum|count)$", "", name)
        assert name in types or base in types, "sample without TYPE: " + line
        key = (name, tuple(sorted(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"', labels or ""))))
        assert key not in samples, "sample twice: " + line
        samples[key] = float(value)
    return samples, types
