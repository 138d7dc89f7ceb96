#!/usr/bin/env python3
"""Memory and descriptors of zarvo-web around a burst of connections (run by hand).

    bench/db/burst.py [--connections 1000] [--settle 60] [--rounds 1] [--bin PATH]

Starts the release binary (build/release/zarvo-web, or --bin / ZARVO_BIN) on the
embedded backend with the schema and demo data of sql/, the repository's site/ as its
site, on 127.0.0.1. Then:

1. idle: RSS and open descriptors after start-up and one request to each URL;
2. burst: CONNECTIONS connections opened at once, each sending one
   GET /api/branches?pr_code=40 and reading the answer to its end; the peak of RSS and
   descriptors is sampled every 50 ms while they run;
3. after: the same figures SETTLE seconds after the last answer.

ROUNDS > 1 repeats 2 and 3 (bursts should level off, not pile up). Prints each figure,
the descriptors on the database files, every answer's status, and the ratio of the
RSS after to the idle RSS beside the target (at most 2x).
"""
import argparse
import asyncio
import os
import resource
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGET = 2.0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descriptors(pid):
    """All open descriptors, and those on the database files (CONFIG/ZARVODB and their -wal/-shm)."""
    total = db = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        total += 1
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if ".sqlite" in target:
            db += 1
    return total, db


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def snapshot(pid):
    total, db = descriptors(pid)
    return {"rss": rss_kib(pid), "fds": total, "dbfds": db, "threads": threads(pid)}


def show(label, s):
    print(f"{label:<28} RSS {s['rss'] / 1024:8.1f} MiB   descriptors {s['fds']:5d} "
          f"(database files {s['dbfds']:4d})   threads {s['threads']:5d}", flush=True)


async def one(port, path, statuses):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        await writer.drain()
        data = await reader.read()
        writer.close()
        status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "no answer"
    except OSError as e:
        status = type(e).__name__
    statuses[status] = statuses.get(status, 0) + 1


async def burst(port, path, n):
    statuses = {}
    await asyncio.gather(*(one(port, path, statuses) for _ in range(n)))
    return statuses


def sample_peak(pid, stop, peak):
    while not stop.is_set():
        try:
            s = snapshot(pid)
        except OSError:
            break
        for k, v in s.items():
            peak[k] = max(peak.get(k, 0), v)
        time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--connections", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=60)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--bin", default=os.environ.get("ZARVO_BIN", os.path.join(ROOT, "build/release/zarvo-web")))
    ap.add_argument("--db-connection", default="", help="extra entries for the connection string, e.g. connections=16")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.connections * 2 + 256
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))

    work = tempfile.mkdtemp(prefix="zarvo-burst-")
    server = None
    try:
        db = os.path.join(work, "db")
        os.makedirs(db)
        for name, parts in (("CONFIG", ("sqlite/config_schema.sql", "demo/config_data.sql")),
                            ("ZARVODB", ("sqlite/zarvodb_schema.sql", "demo/zarvodb_data.sql"))):
            for part in parts:
                with open(os.path.join(ROOT, "sql", part), "rb") as f:
                    subprocess.run(["sqlite3", os.path.join(db, name + ".sqlite")], stdin=f, check=True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        conn = f"driver=sqlite;dir={db}" + (";" + args.db_connection if args.db_connection else "")
        env = dict(os.environ, ZARVO_DB_CONNECTION=conn, ZARVO_SESSION_KEY=secrets.token_hex(16),
                   ZARVO_SITE_DIR=os.path.join(ROOT, "site"), ZARVO_LISTEN=f"127.0.0.1:{port}",
                   # every connection comes from 127.0.0.1 and stands for another visitor
                   ZARVO_CLIENT_CONNECTIONS="10000000")
        log = open(os.path.join(work, "zarvo.log"), "wb")
        server = subprocess.Popen([args.bin], env=env, stdout=subprocess.DEVNULL, stderr=log)
        path = "/api/branches?pr_code=40"
        for _ in range(100):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5).read()
                break
            except OSError:
                time.sleep(0.1)
        else:
            sys.exit("the server did not answer")
        pid = server.pid
        print(f"== zarvo-web {args.bin}, {conn.replace(db, 'DB')}, {os.cpu_count()} cores, "
              f"load average {os.getloadavg()[0]:.1f}")
        time.sleep(1)
        idle = snapshot(pid)
        show("idle", idle)
        for r in range(1, args.rounds + 1):
            stop = threading.Event()
            peak = {}
            sampler = threading.Thread(target=sample_peak, args=(pid, stop, peak))
            sampler.start()
            t0 = time.monotonic()
            statuses = asyncio.run(burst(port, path, args.connections))
            took = time.monotonic() - t0
            stop.set()
            sampler.join()
            show(f"round {r}: peak", peak)
            print(f"{'':<28} {args.connections} connections in {took:.1f} s, answers: "
                  + ", ".join(f"{k} x{v}" for k, v in sorted(statuses.items())), flush=True)
            time.sleep(args.settle)
            after = snapshot(pid)
            show(f"round {r}: {args.settle:g} s later", after)
        ratio = after["rss"] / idle["rss"]
        print(f"RSS after / idle RSS = {ratio:.2f} (target at most {TARGET:g}): "
              f"{'met' if ratio <= TARGET else 'NOT met'}")
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
