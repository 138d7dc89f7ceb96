#!/usr/bin/env python3
"""The public model pages against the back-office catalogue page they are built from, in
one run on the embedded backend: the same catalogue (4 brands x 25 families x 20 models
beside the demo rows), N requests each, one after another. Prints each page's time per
request and its ratio to the staff page. Run by hand, never pass/fail:

    ZARVO_BIN=build/release/zarvo-web python3 bench/pagedata/model_pages.py [N]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
from harness import Server  # noqa: E402

BRANDS = ("HON", "YMH", "SZK", "KWS")


def catalogue(con):
    con.executemany("INSERT INTO ZARVODB.PRODUCT_FAMILY (SERIE_NO, BRAND_NO, FML_NO, FML_NAME) VALUES (?, ?, ?, ?)",
                    [("002", b, f"F{f}", f"FAMILY {f}") for b in BRANDS for f in range(25)])
    con.executemany("INSERT INTO ZARVODB.PRODUCT_PRODUCTDATA (PRODUCT_NO, SERIE_NO, BRAND_NO, FML_NO, PRODUCT_TECHNAME, "
                    "PRODUCT_NAME1, STD_SALEPRICE, PRODUCT_NUM) VALUES (hex(randomblob(8)), ?, ?, ?, ?, ?, ?, ?)",
                    [("002", b, f"F{f}", f"T{b}{f}_{m}", f"Model {m}", 30000 + m * 1000, 1)
                     for b in BRANDS for f in range(25) for m in range(20)])


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    os.environ.setdefault("ZARVO_TEST_BACKEND", "sqlite")
    with Server(setup_db=catalogue) as s:
        cookie = s.login()
        pages = (("staff catalogue", "/backend_setting/main_motorcycle_fuel.html", cookie),
                 ("/models/", "/models/", None), ("a family page", "/models/HONDA/FAMILY%203", None))
        reference = None
        for label, path, ck in pages:
            r = s.get(path, cookie=ck)
            assert r.status == 200, (path, r.status)
            start = time.perf_counter()
            for _ in range(n):
                s.get(path, cookie=ck)
            per = (time.perf_counter() - start) / n
            reference = reference or per
            print(f"{label:16} {len(r.body):>9} bytes  {per * 1000:7.1f} ms/request  {per / reference:5.2f} x staff page")


if __name__ == "__main__":
    main()
