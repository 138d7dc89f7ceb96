"""Renders the Jinja2 equivalent of the catalogue page from the environment's cache.

Usage: jinja_bench.py TEMPLATE_DIR DATA_JSON ITERATIONS (called by bench/tmpl/bench.cpp).
"""
import json
import statistics
import sys
import time

import jinja2


def add(a, b):
    return a + b


def format_number(x):
    return "%.2f" % x


def main():
    template_dir, data_file, iterations = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(data_file, encoding="utf-8") as f:
        data = json.load(f)
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(template_dir), autoescape=True)
    env.globals.update(add=add, formatNumber=format_number)
    template = env.get_template("main_catalogue.html")
    for _ in range(5):
        out = template.render(**data)
    times = []
    for _ in range(iterations):
        start = time.perf_counter()
        out = template.render(**data)
        times.append((time.perf_counter() - start) * 1000)
    print("jinja2 %s, %d runs: render median %.3f ms; output %d bytes"
          % (jinja2.__version__, iterations, statistics.median(times), len(out.encode("utf-8"))))
    print("jinja2 render median %.3f" % statistics.median(times))


if __name__ == "__main__":
    main()
