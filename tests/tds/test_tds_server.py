"""Tests of the TDS test server's own parts: the T-SQL mapping, batch splitting, wire
types, failure rules, and a raw-socket session (PRELOGIN, LOGIN7, a batch).

    python3 -m unittest discover -s tests/tds -p 'test_*.py'
"""
import datetime
import os
import random
import socket
import sqlite3
import struct
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tds_server as tds  # noqa: E402


class TranslateTest(unittest.TestCase):
    def test_names_literals_and_functions(self):
        cases = [
            ("SELECT a FROM CONFIG.dbo.T", "SELECT a FROM CONFIG.T"),
            ("SELECT a FROM [ZARVODB].[dbo].[EMPLOYEE] e", "SELECT a FROM ZARVODB.[EMPLOYEE] e"),
            ("SELECT * FROM config.DBO.x", "SELECT * FROM CONFIG.x"),
            ("SELECT * FROM ZARVODB..PROV", "SELECT * FROM ZARVODB.PROV"),
            ("SELECT * FROM dbo.PROV", "SELECT * FROM CONFIG.PROV"),
            ("SELECT N'ก', 'CONFIG.dbo.T'", "SELECT 'ก', 'CONFIG.dbo.T'"),
            ("SELECT ISNULL(a, 0), LEN(b) FROM t", "SELECT IFNULL(a, 0), LENGTH(b) FROM t"),
            ("SELECT TOP 3 a FROM t ORDER BY a", "SELECT a FROM t ORDER BY a LIMIT 3"),
            ("SELECT TOP (2) a FROM t", "SELECT a FROM t LIMIT 2"),
            ("SELECT SCOPE_IDENTITY(), @@IDENTITY", "SELECT last_insert_rowid(), last_insert_rowid()"),
            ("WHERE a = @P1 AND b = @p1 -- @P2", "WHERE a = @p1 AND b = @p1"),
            ("WHERE a = b COLLATE Thai_CI_AS", "WHERE a = b COLLATE NOCASE"),
        ]
        for sql, want in cases:
            self.assertEqual(tds.translate(sql).strip(), want, sql)

    def test_session_variables(self):
        self.assertEqual(tds.translate("SELECT @@TRANCOUNT, @@SPID", trancount=2, spid=77), "SELECT 2, 77")
        with self.assertRaises(tds.SqlError) as e:
            tds.translate("SELECT @@NO_SUCH_THING")
        self.assertEqual(e.exception.number, 137)

    def test_parameter_names_in_order(self):
        self.assertEqual(tds.parameter_names(tds.translate("SELECT @P2, '@p9', @p1, @p2")), ["@p2", "@p1"])
        self.assertEqual(tds.parse_declarations("@P1 nvarchar(4000),@P2 decimal(10, 2), @P3 bigint"),
                         ["@p1", "@p2", "@p3"])

    def test_batches_split_at_semicolons_and_set_lines(self):
        self.assertEqual(
            tds.split_set_lines(tds.split_statements(
                "set textsize 1\nset ansi_nulls on\nselect 'a;b'; -- c;\nselect 2 /* ; */")),
            ["set textsize 1", "set ansi_nulls on", "select 'a;b'", "-- c;\nselect 2 /* ; */"])
        self.assertEqual(tds.split_statements(" ; ;"), [])


class ColumnTypeTest(unittest.TestCase):
    def wire(self, decl, values):
        t = tds.column_type(decl, values)
        return t, [t.value(v, "c") if v is not None else t.null() for v in values]

    def test_types_from_declarations(self):
        cases = [
            ("INT", [5], tds.T_INTN, 4),
            ("INT", [5_000_000_000], tds.T_INTN, 8),  # widened rather than wrapped
            ("INTEGER", [1], tds.T_INTN, 8),
            ("TINYINT", [-1], tds.T_INTN, 2),
            ("BIT", [1], tds.T_BITN, 1),
            ("FLOAT", [1.5], tds.T_FLTN, 8),
            ("REAL", [1.5], tds.T_FLTN, 4),
            ("DECIMAL(18,2)", [1.5], tds.T_DECIMALN, 9),
            ("MONEY", [1.5], tds.T_MONEYN, 8),
            ("DATE", ["2025-03-07"], tds.T_DATEN, 0),
            ("NVARCHAR(10)", ["x"], tds.T_NVARCHAR, 20),
            ("TEXT", ["x"], tds.T_NVARCHAR, 8000),
            ("", [1, 2], tds.T_INTN, 4),
            ("", [1, 2.5], tds.T_FLTN, 8),
            ("", [None], tds.T_INTN, 4),
        ]
        for decl, values, code, size in cases:
            t = tds.column_type(decl, values)
            self.assertEqual((t.code, t.size), (code, size), decl)

    def test_long_text_becomes_nvarchar_max(self):
        t, (data,) = self.wire("NVARCHAR(50)", ["ก" * 5000])
        self.assertTrue(t.plp)
        self.assertEqual(struct.unpack_from("<Q", data)[0], 10000)
        self.assertTrue(data.endswith(b"\x00\x00\x00\x00"))

    def test_value_encodings(self):
        self.assertEqual(self.wire("INT", [-2])[1], [b"\x04" + struct.pack("<i", -2)])
        self.assertEqual(self.wire("DECIMAL(9,2)", ["-12.345"])[1], [b"\x05\x00" + (1235).to_bytes(4, "little")])
        days = datetime.date(2025, 3, 7).toordinal() - 1
        self.assertEqual(self.wire("DATE", ["2025-03-07"])[1], [b"\x03" + days.to_bytes(3, "little")])
        nanos = ((14 * 60 + 5) * 60 + 9) * 10**9 + 500_000_000
        self.assertEqual(self.wire("TIME", ["14:05:09.5"])[1], [b"\x05" + (nanos // 100).to_bytes(5, "little")])
        # datetimeoffset travels as UTC plus the offset
        t, (data,) = self.wire("DATETIMEOFFSET", ["2025-03-07 07:00:00 +07:00"])
        self.assertEqual(data[1:6], (0).to_bytes(5, "little"))
        self.assertEqual(struct.unpack("<h", data[9:11])[0], 420)
        self.assertEqual(self.wire("NVARCHAR(5)", [None])[1], [b"\xff\xff"])

    def test_values_that_do_not_fit_their_column_fail_like_sql_server(self):
        with self.assertRaises(tds.SqlError) as e:
            self.wire("DATE", ["tomorrow"])
        self.assertEqual(e.exception.number, 241)
        with self.assertRaises(tds.SqlError) as e:
            self.wire("INT", ["abc"])
        self.assertEqual(e.exception.number, 245)
        with self.assertRaises(tds.SqlError):
            self.wire("DECIMAL(3,1)", [12345])


class ErrorMappingTest(unittest.TestCase):
    def test_sqlite_failures_in_sql_servers_words(self):
        con = sqlite3.connect(":memory:")
        con.executescript(
            "CREATE TABLE T (A INT NOT NULL UNIQUE);"
            "CREATE TRIGGER TR BEFORE INSERT ON T WHEN NEW.A > 100 BEGIN"
            " SELECT RAISE(ABORT, 'String or binary data would be truncated.'); END;"
            "CREATE TRIGGER TD BEFORE INSERT ON T WHEN NEW.A < 0 BEGIN SELECT RAISE(ABORT,"
            " 'Conversion failed when converting date and/or time from character string.'); END;"
            "INSERT INTO T VALUES (1);")
        cases = [("SELECT * FROM NOPE", 208, "Invalid object name 'NOPE'."),
                 ("SELECT NOPE FROM T", 207, "Invalid column name 'NOPE'."),
                 ("SELEC 1", 102, "Incorrect syntax near 'SELEC'."),
                 ("INSERT INTO T VALUES (NULL)", 515, None),
                 ("INSERT INTO T VALUES (1)", 2627, None),
                 ("INSERT INTO T VALUES (101)", 8152, "String or binary data would be truncated."),
                 ("INSERT INTO T VALUES (-1)", 241,
                  "Conversion failed when converting date and/or time from character string.")]
        for sql, number, message in cases:
            with self.assertRaises(sqlite3.Error) as e:
                con.execute(sql)
            err = tds.sqlite_error(e.exception)
            self.assertEqual(err.number, number, sql)
            if message:
                self.assertEqual(err.message, message, sql)


class FailRulesTest(unittest.TestCase):
    def test_file_rules_counts_and_reload(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "rules")
            rules = tds.FailRules(path)
            rules.check("anything")  # no file: nothing fails
            with open(path, "w", encoding="utf-8") as f:
                f.write("# comment\nDELETE FROM\n{next=2,error=1205}UPDATE\n")
            with self.assertRaises(tds.SqlError) as e:
                rules.check("DELETE FROM CONFIG.dbo.T")
            self.assertEqual(e.exception.number, 50000)
            for _ in range(2):
                with self.assertRaises(tds.SqlError) as e:
                    rules.check("UPDATE x")
                self.assertEqual(e.exception.number, 1205)
            rules.check("UPDATE x")  # the count is used up
            with open(path, "w", encoding="utf-8") as f:
                f.write("{disconnect}SELECT 1")
            rules.check("DELETE FROM CONFIG.dbo.T")  # the new file replaced the old rules
            with self.assertRaises(tds.Disconnect):
                rules.check("SELECT 1")

    def test_command_line_rules(self):
        rules = tds.FailRules(None, ["boom"])
        with self.assertRaises(tds.SqlError):
            rules.check("SELECT 'boom'")
        rules.check("SELECT 'fine'")


class RawSessionTest(unittest.TestCase):
    """A few packets by hand: PRELOGIN, LOGIN7 (right and wrong password), a batch."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zarvo-tds-test-")
        con = sqlite3.connect(os.path.join(cls.dir, "CONFIG.sqlite"))
        con.executescript("CREATE TABLE T (A INT, B NVARCHAR(20)); INSERT INTO T VALUES (1, 'หนึ่ง');")
        con.close()
        sqlite3.connect(os.path.join(cls.dir, "ZARVODB.sqlite")).close()
        opts = type("Opts", (), dict(dir=cls.dir, port=0, host="127.0.0.1", user="u", password="pässword",
                                     fail_file=None, fail=None, verbose=False))
        cls.server = tds.Server(opts)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def packet(self, ptype, payload):
        return struct.pack(">BBHHBB", ptype, 1, len(payload) + 8, 0, 1, 0) + payload

    def read_reply(self, sock):
        data = b""
        while True:
            head = b""
            while len(head) < 8:
                chunk = sock.recv(8 - len(head))
                if not chunk:
                    return data
                head += chunk
            length = struct.unpack(">H", head[2:4])[0] - 8
            body = b""
            while len(body) < length:
                body += sock.recv(length - len(body))
            data += body
            if head[1] & 1:
                return data

    def login_payload(self, user, password):
        def obfuscate(text):
            return bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in text.encode("utf-16-le"))
        fields = [("", b""), (user, None), (password, "pw"), ("test", None), ("", None), ("", None),
                  ("", None), ("", None), ("CONFIG", None)]
        offset = 94
        head, data = b"", b""
        for text, kind in fields:
            raw = obfuscate(text) if kind == "pw" else text.encode("utf-16-le")
            head += struct.pack("<HH", offset + len(data), len(text))
            data += raw
        head += b"\x00" * 6 + struct.pack("<HHHHHHI", offset + len(data), 0, 0, 0, 0, 0, 0)
        fixed = struct.pack("<IIIIIIBBBBiI", 94 + len(data), 0x74000004, 4096, 0, 0, 0, 0xE0, 0x03, 0, 0, 0, 0x409)
        return struct.pack("<I", len(fixed + head + data)) + (fixed + head + data)[4:]

    def session(self, password):
        sock = socket.create_connection(self.server.server_address, timeout=10)
        prelogin = struct.pack(">BHHB", 0, 6, 6, 0xFF) + bytes(6)
        sock.sendall(self.packet(tds.PKT_PRELOGIN, prelogin))
        reply = self.read_reply(sock)
        self.assertEqual(reply[0], 0)  # VERSION first
        sock.sendall(self.packet(tds.PKT_LOGIN7, self.login_payload("u", password)))
        return sock, self.read_reply(sock)

    def test_wrong_password_gets_error_18456_and_the_connection_closes(self):
        sock, reply = self.session("wrong")
        with sock:
            self.assertEqual(reply[0], tds.TOK_ERROR)
            self.assertEqual(struct.unpack_from("<i", reply, 3)[0], 18456)
            self.assertIn("Login failed for user 'u'.".encode("utf-16-le"), reply)
            self.assertEqual(sock.recv(10), b"")

    def test_login_and_batch(self):
        sock, reply = self.session("pässword")
        with sock:
            self.assertIn(bytes([tds.TOK_LOGINACK]), reply)
            self.assertIn("CONFIG".encode("utf-16-le"), reply)
            batch = struct.pack("<IIHQI", 22, 18, 2, 0, 1) + "SELECT A, B FROM CONFIG.dbo.T".encode("utf-16-le")
            sock.sendall(self.packet(tds.PKT_SQL_BATCH, batch))
            reply = self.read_reply(sock)
            self.assertEqual(reply[0], tds.TOK_COLMETADATA)
            self.assertIn("หนึ่ง".encode("utf-16-le"), reply)
            self.assertEqual(reply[-13], tds.TOK_DONE)
            status, _cmd, count = struct.unpack("<HHQ", reply[-12:])
            self.assertEqual((status & tds.DONE_COUNT, count), (tds.DONE_COUNT, 1))
            # An attention is acknowledged with DONE_ATTN.
            sock.sendall(self.packet(tds.PKT_ATTENTION, b""))
            reply = self.read_reply(sock)
            self.assertEqual(struct.unpack("<H", reply[1:3])[0] & tds.DONE_ATTN, tds.DONE_ATTN)
            # A request cut short is answered with an error, and the session goes on.
            sock.sendall(self.packet(tds.PKT_RPC, struct.pack("<IIHQI", 22, 18, 2, 0, 1) + b"\x0d\x00\x40"))
            reply = self.read_reply(sock)
            self.assertEqual(reply[0], tds.TOK_ERROR)
            self.assertEqual(struct.unpack_from("<i", reply, 3)[0], 4002)
            sock.sendall(self.packet(tds.PKT_SQL_BATCH, batch))
            self.assertEqual(self.read_reply(sock)[0], tds.TOK_COLMETADATA)

    def test_garbage_requests_get_answers_and_the_session_survives(self):
        rng = random.Random(20250307)
        headers = struct.pack("<IIHQI", 22, 18, 2, 0, 1)
        sock, _ = self.session("pässword")
        with sock:
            for n in range(600):
                ptype = rng.choice([tds.PKT_SQL_BATCH, tds.PKT_RPC, tds.PKT_TRANS_MGR])
                junk = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 80)))
                sock.sendall(self.packet(ptype, headers + junk))
                self.assertTrue(self.read_reply(sock), f"no answer to request {n}: {ptype} {junk.hex()}")
            sock.sendall(self.packet(tds.PKT_SQL_BATCH, headers + "SELECT 1".encode("utf-16-le")))
            self.assertEqual(self.read_reply(sock)[0], tds.TOK_COLMETADATA)


if __name__ == "__main__":
    unittest.main()
