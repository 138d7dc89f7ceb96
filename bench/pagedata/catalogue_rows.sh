#!/usr/bin/env bash
# Fills a ZARVODB.sqlite that already holds the schema and the demo data with a large
# catalogue: the demo's families, products and stock are replaced by
#   12 families for each of the 14 catalogue brands of series '002' (168 families),
#   ROWS products spread over those families, each with its own technical name, a
#     Thai product name and a price, so the catalogue query returns ROWS rows,
#   3 stock rows of type 'N' per product at three branches, plus one 'U' row (not
#     counted) on every fourth product; every tenth product has no stock at all.
# The demo brands (the 14 catalogue brands and the others) stay as they are, so the
# brand list is the demo's.
#
#   bench/pagedata/catalogue_rows.sh ZARVODB.sqlite [ROWS]     (default 5000)
set -euo pipefail
db=$1
rows=${2:-5000}
sqlite3 -bail "$db" <<SQL >/dev/null
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
BEGIN;
DELETE FROM report_temp_stock;
DELETE FROM PRODUCT_PRODUCTDATA;
DELETE FROM PRODUCT_FAMILY;
CREATE TEMP TABLE brands (bi INTEGER PRIMARY KEY, code TEXT);
INSERT INTO brands (bi, code) VALUES
  (0,'BAJ'),(1,'CYC'),(2,'GPX'),(3,'HON'),(4,'KTM'),(5,'KWS'),(6,'MTP'),
  (7,'RYE'),(8,'RYU'),(9,'SCO'),(10,'STL'),(11,'SZK'),(12,'VSP'),(13,'YMH');
CREATE TEMP TABLE fam (f INTEGER PRIMARY KEY, name TEXT);
INSERT INTO fam (f, name) VALUES
  (0,'สกู๊ตเตอร์'),(1,'ครอบครัว'),(2,'สปอร์ต'),(3,'ออโตเมติก'),(4,'บิ๊กไบค์'),(5,'ทัวริ่ง'),
  (6,'วิบาก'),(7,'คลาสสิก'),(8,'เน็กเก็ต'),(9,'ไฟฟ้า'),(10,'ครุยเซอร์'),(11,'ซูเปอร์สปอร์ต');
INSERT INTO PRODUCT_FAMILY (SERIE_NO, BRAND_NO, FML_NO, FML_NAME, FML_TYPE)
  SELECT '002', b.code, printf('F%02d', f.f), b.code || ' ' || f.name, f.name FROM brands b, fam f;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $rows)
INSERT INTO PRODUCT_PRODUCTDATA (PRODUCT_NO, SERIE_NO, BRAND_NO, FML_NO, PRODUCT_TECHNAME,
    PRODUCT_NAME1, PRODUCT_NAME2, COLOR_NAME, ENGINE_CC, MODEL_YEAR, STD_SALEPRICE, STD_COST,
    PRODUCT_NUM, UNIT_NAME, CREATE_DATE)
  SELECT printf('P%07d', i), '002', b.code, printf('F%02d', (i / 14) % 12),
         printf('%s%06d', b.code, i),
         printf('รถจักรยานยนต์ %s รุ่น %d สีแดงดำ', b.code, i), NULL, 'แดง/ดำ',
         110 + (i % 9) * 50, 2024, 29900 + (i * 7919) % 450000, 25000, 1 + i % 3, 'คัน',
         '2024-01-01 00:00:00'
  FROM n JOIN brands b ON b.bi = n.i % 14;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $rows),
     k(j) AS (VALUES (0), (1), (2))
INSERT INTO report_temp_stock (BR_CODE, BRAND_NO, PRODUCT_TECHNAME, COLOR_NAME, PTYPE_NO, cnt1, REPORT_DATE)
  SELECT printf('BR%02d', (i + j) % 38), b.code, printf('%s%06d', b.code, i), 'แดง/ดำ', 'N',
         (i + j) % 7, '2025-01-01 00:00:00'
  FROM n JOIN brands b ON b.bi = n.i % 14, k WHERE i % 10 <> 9;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $rows)
INSERT INTO report_temp_stock (BR_CODE, BRAND_NO, PRODUCT_TECHNAME, COLOR_NAME, PTYPE_NO, cnt1, REPORT_DATE)
  SELECT 'BR01', b.code, printf('%s%06d', b.code, i), 'แดง/ดำ', 'U', 1, '2025-01-01 00:00:00'
  FROM n JOIN brands b ON b.bi = n.i % 14 WHERE i % 4 = 0;
COMMIT;
ANALYZE;
SQL
