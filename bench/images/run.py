#!/usr/bin/env python3
"""Sized copies of one 4000x3000 phone photo: zarvo's picture module against ImageMagick's
`convert` doing the same work in the same run (three widths, WebP and JPEG each, turned
upright, metadata stripped). Run by hand, never by CI:

    python3 bench/images/run.py [--rounds N]

Needs the vips and exiftool tools (scripts/debian-packages.txt) and ImageMagick, for the
reference only: apt-get install imagemagick. Prints the median wall time and the median
peak resident memory (of the whole process) of each, and their ratios."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from test_images import make_photo  # noqa: E402

WIDTHS = (1200, 640, 320)


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DZARVO_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "zarvo_images", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "vips-cpp", "fmt"], check=True,
                           stdout=subprocess.PIPE, text=True).stdout.split()
    binary = os.path.join(build_dir, "copies_bench")
    subprocess.run(["g++", "-std=c++23", "-O2", "-DNDEBUG", "-I" + os.path.join(ROOT, "src"),
                    os.path.join(ROOT, "bench", "images", "copies_bench.cpp"),
                    os.path.join(build_dir, "src", "libzarvo_images.a"),
                    os.path.join(build_dir, "src", "libzarvo_base.a"), *flags, "-lboost_url", "-lpthread",
                    "-o", binary], check=True)
    return binary


def measure(cmd, cwd=None):
    """Wall seconds and peak resident KiB of one run of cmd."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {err}")
    return elapsed, usage.ru_maxrss


def convert_cmd(photo, out):
    cmd = ["convert", photo, "-auto-orient", "-strip"]
    for w in WIDTHS:
        cmd += ["-resize", f"{w}x", "-quality", "80", "-write", os.path.join(out, f"p.{w}.jpg"),
                "-quality", "75", "-write", os.path.join(out, f"p.{w}.webp")]
    return cmd + ["null:"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if not shutil.which("convert"):
        sys.exit("ImageMagick's convert is missing: apt-get install imagemagick")
    binary = build(os.path.join(ROOT, "build", "bench-images"))
    work = tempfile.mkdtemp(prefix="zarvo-bench-images-")
    try:
        photo = make_photo(work, "IMG_2041.jpg", 4000, 3000, orientation=6)
        print(f"photo: 4000x3000, orientation 6, GPS tags, {os.path.getsize(photo) / 1e6:.1f} MB")
        ours, theirs = [], []
        for i in range(args.rounds):
            site = os.path.join(work, f"site{i}")
            os.makedirs(os.path.join(site, "images", "bench"))
            shutil.copy(photo, os.path.join(site, "images", "bench", "IMG_2041.jpg"))
            ours.append(measure([binary, site, "bench", "IMG_2041.jpg"]))
            out = os.path.join(work, f"magick{i}")
            os.makedirs(out)
            theirs.append(measure(convert_cmd(photo, out)))
        made = sorted(os.listdir(os.path.join(work, "site0", "images", "bench", "sized")))
        print("zarvo copies:", " ".join(made))
        for name, runs in (("zarvo (libvips)", ours), ("ImageMagick convert", theirs)):
            t = statistics.median(r[0] for r in runs)
            m = statistics.median(r[1] for r in runs)
            print(f"{name:22s} median {t * 1000:7.0f} ms   peak RSS {m / 1024:7.1f} MiB   "
                  f"(times: {', '.join(f'{r[0]:.2f}' for r in runs)} s)")
        t_ratio = statistics.median(r[0] for r in theirs) / statistics.median(r[0] for r in ours)
        m_ratio = statistics.median(r[1] for r in theirs) / statistics.median(r[1] for r in ours)
        print(f"convert / zarvo: time x{t_ratio:.1f}, peak memory x{m_ratio:.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
