#!/usr/bin/env python3
"""The server's resident memory under two floods, during them and a while after.

  bench/memory/rss.py [--bin BIN] [--ref BIN] [--after SECONDS]

1. TLS: 3,000 connections from 20 loopback addresses (127.0.0.1 to 127.0.0.20) each
   send a ClientHello and never finish the handshake.
2. Bodies: 5,000 plain connections from the same addresses each send the header of a
   POST to /api/branches and 65 KB of a longer body, and wait.

For each flood: RSS before, RSS while the connections are held (and how many the server
kept open), and RSS `--after` seconds (default 60) after the client closed them all. With
--ref the same runs are made with a second binary first (a build of the main branch,
say), so the figures compare in one run on one machine. Run by hand on a release build;
never pass/fail. Needs openssl (for a throw-away certificate) and a descriptor limit of
at least 6,000.
"""
import argparse
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Server:
    def __init__(self, binary, work, tls):
        self.port = free_port()
        env = dict(os.environ)
        env.update({
            "ZARVO_DB_CONNECTION": f"driver=sqlite;dir={work}/db",
            "ZARVO_SESSION_KEY": "bench-memory-key",
            "ZARVO_SITE_DIR": f"{work}/site",
            "ZARVO_LISTEN": f"127.0.0.1:{self.port}",
        })
        if tls:
            env["ZARVO_TLS_CERT"] = f"{work}/cert.pem"
            env["ZARVO_TLS_KEY"] = f"{work}/key.pem"
        self.log = open(f"{work}/server-{self.port}.log", "w")
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=self.log,
                                     preexec_fn=raise_limit)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the server did not start")

    def rss(self):
        return rss_mib(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.log.close()


def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def connect_from(i, port):
    s = socket.socket()
    s.bind((f"127.0.0.{1 + i % 20}", 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def still_open(socks):
    """How many of the connections the server has not closed."""
    n = 0
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(65536)
            # The server's handshake reply means it holds the connection; an HTTP answer
            # before the body ended (503: no memory left for bodies) that it refused it.
            n += bool(data) and not data.startswith(b"HTTP/")
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def flood(server, count, first_bytes, settle=3):
    before = server.rss()
    socks = []
    for i in range(count):
        try:
            s = connect_from(i, server.port)
            s.sendall(first_bytes)
            socks.append(s)
        except OSError:
            pass
    time.sleep(settle)
    during = server.rss()
    held = still_open(socks)
    for s in socks:
        s.close()
    return before, during, held


def run(binary, label, after):
    results = []
    with tempfile.TemporaryDirectory(prefix="zarvo-bench-rss-") as work:
        os.makedirs(f"{work}/site")
        os.makedirs(f"{work}/db")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                        "-days", "1", "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"],
                       check=True, capture_output=True)
        hello = client_hello()
        body_head = (b"POST /api/branches HTTP/1.1\r\nHost: localhost\r\n"
                     b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 70000\r\n\r\n")
        for name, tls, count, first in (("3,000 pending TLS handshakes", True, 3000, hello),
                                        ("5,000 65 KB bodies", False, 5000, body_head + b"x" * 65000)):
            server = Server(binary, work, tls)
            try:
                before, during, held = flood(server, count, first)
                time.sleep(after)
                results.append((label, name, before, during, held, server.rss()))
            finally:
                server.stop()
    return results


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "zarvo-web"))
    p.add_argument("--ref", help="a second binary measured the same way first")
    p.add_argument("--after", type=float, default=60)
    a = p.parse_args()
    raise_limit()
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 6000:
        sys.exit("the descriptor limit is below 6,000")
    rows = []
    if a.ref:
        rows += run(a.ref, "reference", a.after)
    rows += run(a.bin, "this build", a.after)
    print(f"{'binary':<11} {'flood':<30} {'before':>8} {'during':>8} {'kept open':>10} {'after ' + str(int(a.after)) + ' s':>10}")
    for label, name, before, during, held, later in rows:
        print(f"{label:<11} {name:<30} {before:7.0f}M {during:7.0f}M {held:10d} {later:9.0f}M")


if __name__ == "__main__":
    main()
