#!/usr/bin/env python3
"""Upload benchmark, run by hand (never by CI):

  python3 bench/upload/run.py [--bin build/release/zarvo-web] [--rounds 5]

1. Throughput: one 20 MiB image, and four 2 MiB images in one request, posted to
   /api/promotion/save of a real server (embedded database), against `dd` writing the
   same number of bytes into the same upload directory in the same run. Target: the
   upload reaches at least 70% of dd's rate.
2. Memory: uploads of growing size (8 MiB to 256 MiB) while the server's peak resident
   memory (VmHWM) is watched. Parts beyond the multipart memory limit (32 MiB) go to
   temporary files, so the peak must stop growing once uploads pass the limit.
3. Drip-fed bodies: 1,000 anonymous connections send a login header and then one body
   byte a second. The event loops hold them; the peak resident memory and the thread
   count are reported against the idle server's, and a visitor's page must still come
   at once.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

USER, PASSWORD = "bench", "bench-password"
MiB = 1 << 20


def add_staff(con):
    con.execute("INSERT INTO ZARVODB.EMPLOYEE (EMP_ID, US_NAME, BARCODE, US_PASSWD, TNAME, FNAME, LNAME, NICK,"
                " EM_STATUS) VALUES ('B1', ?, 'B1', ?, '', 'Bench', 'Mark', '', 'NM')", (USER, PASSWORD))


def image(size, seed):
    block = bytes((i * 31 + seed) & 0xFF for i in range(4096))
    return (b"\xff\xd8\xff\xe0" + block * (size // len(block) + 1))[:size]  # begins as a JPEG picture


def post(server, cookie, files):
    from harness import multipart_body
    body, ctype = multipart_body([("PN_NAME", "bench"), ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
                                 [("PN_IMAGES", f"img{i}.jpg", data, "image/jpeg") for i, data in enumerate(files)])
    start = time.perf_counter()
    r = server.request("POST", "/api/promotion/save", body=body, cookie=cookie,
                       headers={"Content-Type": ctype})
    elapsed = time.perf_counter() - start
    reply = json.loads(r.body)
    if not reply.get("success"):
        raise SystemExit(f"upload failed: {r.status} {r.body!r}")
    return elapsed


def dd(directory, total):
    target = os.path.join(directory, "dd-bench.bin")
    start = time.perf_counter()
    subprocess.run(["dd", "if=/dev/zero", f"of={target}", "bs=1M", f"count={total // MiB}"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    os.remove(target)
    return elapsed


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "zarvo-web"))
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    os.environ["ZARVO_BIN"] = os.path.abspath(args.bin)
    import harness
    harness.BINARY = os.environ["ZARVO_BIN"]

    print(f"binary: {harness.BINARY}\n")
    ok = True
    server = harness.Server(demo=False, backend="sqlite", setup_db=add_staff, env={"ZARVO_MAX_IMAGE_BYTES": str(512 << 20)})
    server.start()
    try:
        cookie = server.login(USER, PASSWORD)
        updir = os.path.join(server.site, "images", "promotions")
        os.makedirs(updir, exist_ok=True)
        print("== throughput (median of %d rounds), upload directory %s" % (args.rounds, updir))
        for label, files in (("1 x 20 MiB", [image(20 * MiB, 1)]),
                             ("4 x 2 MiB", [image(2 * MiB, s) for s in range(4)])):
            total = sum(len(f) for f in files)
            post(server, cookie, files)  # warm up
            up = statistics.median(post(server, cookie, files) for _ in range(args.rounds))
            ref = statistics.median(dd(updir, total) for _ in range(args.rounds))
            up_rate, dd_rate = total / MiB / up, total / MiB / ref
            ratio = up_rate / dd_rate
            ok &= ratio >= 0.70
            print(f"{label:>11}: upload {up_rate:8.1f} MiB/s   dd {dd_rate:8.1f} MiB/s   "
                  f"ratio {ratio:6.1%}  {'ok' if ratio >= 0.70 else 'BELOW 70%'}")
    finally:
        server.cleanup()

    # A fresh server, so that the peak shows what the uploads of each size need.
    server = harness.Server(demo=False, backend="sqlite", setup_db=add_staff, env={"ZARVO_MAX_IMAGE_BYTES": str(512 << 20)})
    server.start()
    try:
        cookie = server.login(USER, PASSWORD)
        print("\n== peak resident memory of a fresh server by upload size (one request at a time)")
        print(f"{'started':>9}: {peak_rss_kib(server.proc.pid) / 1024:8.1f} MiB")
        peaks = []
        for size_mib in (8, 16, 32, 48, 64, 128, 256):
            post(server, cookie, [image(size_mib * MiB, 7)])
            peak = peak_rss_kib(server.proc.pid)
            peaks.append((size_mib, peak))
            print(f"{size_mib:>5} MiB: {peak / 1024:8.1f} MiB")
        beyond = [p for s, p in peaks if s >= 48]
        growth = (max(beyond) - min(beyond)) / 1024
        flat = growth < 8
        print(f"growth of the peak from 48 MiB to 256 MiB uploads: {growth:.1f} MiB ({'flat' if flat else 'GROWS'})")
        left = os.listdir(server.tmpdir)
        print(f"temporary files left: {len(left)}")
    finally:
        server.cleanup()

    drip_ok = drip_fed(harness)
    return 0 if ok and flat and not left and drip_ok else 1


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def drip_fed(harness, count=1000, seconds=10):
    import resource
    import socket
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 500)), hard))
    server = harness.Server(demo=True, backend="sqlite")
    server.start()
    socks = []
    try:
        server.get("/index.html")
        idle_rss, idle_threads = peak_rss_kib(server.proc.pid), threads(server.proc.pid)
        head = (b"POST /login HTTP/1.1\r\nHost: localhost\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\nU")
        for i in range(count):
            s = socket.socket()
            s.bind((f"127.0.0.{10 + i % 20}", 0))  # many clients, within the per-address limit
            s.connect(("127.0.0.1", server.port))
            s.sendall(head)
            socks.append(s)
        worst = 0.0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for s in socks:
                s.send(b"x")
            start = time.perf_counter()
            r = server.get("/index.html")
            worst = max(worst, time.perf_counter() - start)
            if r.status != 200:
                raise SystemExit(f"page failed during the drip: {r.status}")
            time.sleep(1)
        peak, most = peak_rss_kib(server.proc.pid), threads(server.proc.pid)
        print(f"\n== {count} drip-fed login bodies for {seconds} s")
        print(f"peak RSS: idle {idle_rss / 1024:.1f} MiB, with the drip {peak / 1024:.1f} MiB "
              f"({(peak - idle_rss) / count:.1f} KiB per connection); threads {idle_threads} -> {most}")
        print(f"slowest page during the drip: {worst * 1000:.0f} ms")
        return worst < 2.0
    finally:
        for s in socks:
            s.close()
        server.cleanup()


if __name__ == "__main__":
    sys.exit(main())
