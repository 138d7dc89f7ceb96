#!/usr/bin/env python3
"""Runs the TDS test server's own unit tests (test_*.py beside this file), then starts
the server on a fresh database (the SQLite schema of sql/sqlite/ plus a table of this
check's own) and runs tedious_check.js against it.

    python3 tests/tds/run_tedious_check.py

Installs the npm packages of tests/tds first when they are missing."""
import os
import secrets
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))

CHECK_TABLE = """
CREATE TABLE TDS_CHECK (ID INTEGER PRIMARY KEY AUTOINCREMENT, I INT, B BIGINT,
  S NVARCHAR(50) COLLATE NOCASE, F FLOAT, D DECIMAL(10,2), DT DATE, TM TIME, DT2 DATETIME2, N INT);
CREATE TRIGGER TDS_CHECK_DATE BEFORE INSERT ON TDS_CHECK
WHEN NEW.DT IS NOT NULL AND date(NEW.DT) IS NULL
BEGIN SELECT RAISE(ABORT, 'Conversion failed when converting date and/or time from character string.'); END;
INSERT INTO TDS_CHECK (I, B, S, F, D, DT, TM, DT2, N)
  VALUES (7, 9007199254740993, 'ข่าว', 2.5, 1234.56, '2025-03-07', '14:05:09.25', '2025-03-07 14:05:09.1234567', NULL);
"""


def main():
    unit = subprocess.run([sys.executable, "-m", "unittest", "discover", "-s", HERE, "-p", "test_*.py"])
    if unit.returncode != 0:
        return unit.returncode
    if not os.path.isdir(os.path.join(HERE, "node_modules", "tedious")):
        subprocess.run(["npm", "install", "--no-audit", "--no-fund"], cwd=HERE, check=True)
    tmp = tempfile.mkdtemp(prefix="zarvo-tedious-")
    server = None
    try:
        for name in ("CONFIG", "ZARVODB"):
            con = sqlite3.connect(os.path.join(tmp, name + ".sqlite"))
            with open(os.path.join(ROOT, "sql", "sqlite", name.lower() + "_schema.sql"), encoding="utf-8") as f:
                con.executescript(f.read())
            if name == "CONFIG":
                con.executescript(CHECK_TABLE)
            con.commit()
            con.close()
        fail_file = os.path.join(tmp, "fail-rules")
        with open(fail_file, "w", encoding="utf-8") as f:
            f.write("tedious-doomed\n")
        user, password = "tedious_check", "Pw-" + secrets.token_hex(6)
        server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "tds_server.py"), "--dir", tmp, "--port", "0",
             "--user", user, "--password", password, "--fail-file", fail_file],
            stdout=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        if not line.startswith("listening on "):
            print("TDS test server did not start: " + line, file=sys.stderr)
            return 1
        env = dict(os.environ, TDS_PORT=line.split()[2], TDS_USER=user, TDS_PASSWORD=password)
        return subprocess.run(["node", os.path.join(HERE, "tedious_check.js")], cwd=HERE, env=env,
                              timeout=300).returncode
    finally:
        if server:
            server.terminate()
            server.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
