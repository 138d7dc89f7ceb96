#!/usr/bin/env python3
"""A small SQL Server stand-in for tests: it speaks TDS 7.4 on a TCP port and answers
from SQLite files that hold the same schema and data as the embedded backend.

    python3 tests/tds/tds_server.py --dir DIR --port PORT --user U --password P
                                    [--fail-file FILE] [--fail RULE ...] [--verbose]

Each client connection gets its own SQLite connection on ":memory:" with
DIR/CONFIG.sqlite attached as CONFIG and DIR/ZARVODB.sqlite attached as ZARVODB;
three-part names CONFIG.dbo.X are mapped to CONFIG.X. Files that do not exist are
created with the schema of sql/sqlite/. Prints "listening on PORT" once ready.

Failure rules (one per line in the fail file, re-read before every statement, or
given with --fail): a plain line is a substring; every statement whose text holds
it fails with a SQL Server style error. Options may lead the line in braces:
    {next=2}DELETE FROM      only the next 2 matching statements fail
    {error=1205}UPDATE        fail with that error number
    {disconnect}SELECT        drop the client's connection instead of answering
Options combine: {next=1,disconnect}INSERT. Lines starting with "#" are comments.

Only the Python standard library is used.
"""
import argparse
import datetime
import itertools
import decimal
import os
import re
import socket
import socketserver
import sqlite3
import struct
import sys
import threading

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER_NAME = "ZARVO-TDS-TEST"
DATABASES = ("CONFIG", "ZARVODB")
SESSION_IDS = itertools.count(51)  # @@SPID of each connection, as SQL Server numbers them

# Packet types.
PKT_SQL_BATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_TRANS_MGR = 0x0E
PKT_LOGIN7 = 0x10
PKT_PRELOGIN = 0x12
STATUS_EOM = 0x01

# Tokens.
TOK_RETURNSTATUS = 0x79
TOK_COLMETADATA = 0x81
TOK_ERROR = 0xAA
TOK_INFO = 0xAB
TOK_RETURNVALUE = 0xAC
TOK_LOGINACK = 0xAD
TOK_ROW = 0xD1
TOK_NBCROW = 0xD2
TOK_ENVCHANGE = 0xE3
TOK_DONE = 0xFD
TOK_DONEPROC = 0xFE
TOK_DONEINPROC = 0xFF

DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_INXACT = 0x04
DONE_COUNT = 0x10
DONE_ATTN = 0x20

ENV_DATABASE = 1
ENV_LANGUAGE = 2
ENV_PACKETSIZE = 4
ENV_COLLATION = 7
ENV_BEGIN_TRAN = 8
ENV_COMMIT_TRAN = 9
ENV_ROLLBACK_TRAN = 10

# Type codes of TYPE_INFO.
T_NULL = 0x1F
T_INT1, T_BIT, T_INT2, T_INT4, T_INT8 = 0x30, 0x32, 0x34, 0x38, 0x7F
T_DATETIM4, T_FLT4, T_MONEY, T_DATETIME, T_FLT8, T_MONEY4 = 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x7A
T_GUID, T_INTN, T_BITN, T_DECIMALN, T_NUMERICN = 0x24, 0x26, 0x68, 0x6A, 0x6C
T_FLTN, T_MONEYN, T_DATETIMN = 0x6D, 0x6E, 0x6F
T_DATEN, T_TIMEN, T_DATETIME2N, T_DATETIMEOFFSETN = 0x28, 0x29, 0x2A, 0x2B
T_DECIMAL, T_NUMERIC = 0x37, 0x3F
T_CHAR, T_VARCHAR, T_BINARY, T_VARBINARY = 0x2F, 0x27, 0x2D, 0x25
T_BIGVARBIN, T_BIGVARCHR, T_BIGBINARY, T_BIGCHAR, T_NVARCHAR, T_NCHAR = 0xA5, 0xA7, 0xAD, 0xAF, 0xE7, 0xEF
T_TEXT, T_NTEXT, T_IMAGE = 0x23, 0x63, 0x22
FIXED_LEN = {T_INT1: 1, T_BIT: 1, T_INT2: 2, T_INT4: 4, T_INT8: 8, T_DATETIM4: 4, T_FLT4: 4,
             T_MONEY: 8, T_DATETIME: 8, T_FLT8: 8, T_MONEY4: 4, T_NULL: 0}

# SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, ignore case/kana/width, sort id 52.
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
NVARCHAR_MAX_BYTES = 8000
PLP_NULL = 0xFFFFFFFFFFFFFFFF
DATE_ZERO = datetime.date(1, 1, 1)
DATETIME_EPOCH = datetime.date(1900, 1, 1)

PROC_NAMES = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
              5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch",
              8: "sp_cursoroption", 9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare",
              12: "sp_execute", 13: "sp_prepexec", 14: "sp_prepexecrpc", 15: "sp_unprepare"}


class SqlError(Exception):
    """A failure reported to the client as an ERROR token."""

    def __init__(self, number, message, state=1, severity=16):
        super().__init__(message)
        self.number, self.message, self.state, self.severity = number, message, state, severity


class Disconnect(Exception):
    """Ends the client's connection without an answer."""


# ---------------------------------------------------------------- encoding helpers

def ucs2(text):
    return text.encode("utf-16-le")


def b_varchar(text):
    data = ucs2(text)
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = ucs2(text)
    return struct.pack("<H", len(data) // 2) + data


def b_varbyte(data):
    return bytes([len(data)]) + data


def token(tok, body):
    return bytes([tok]) + struct.pack("<H", len(body)) + body


def error_token(err, tok=TOK_ERROR):
    body = struct.pack("<iBB", err.number, err.state, err.severity) + us_varchar(err.message[:4000]) \
        + b_varchar(SERVER_NAME) + b_varchar("") + struct.pack("<i", 1)
    return token(tok, body)


def info_token(number, message):
    return error_token(SqlError(number, message, 1, 0), TOK_INFO)


def envchange(kind, new, old):
    return token(TOK_ENVCHANGE, bytes([kind]) + new + old)


def done(status=DONE_FINAL, count=0, tok=TOK_DONE, curcmd=0xC1):
    return bytes([tok]) + struct.pack("<HHQ", status, curcmd, count)


class Reader:
    """Reads the little-endian fields of a request payload."""

    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise SqlError(4002, "The incoming tabular data stream (TDS) protocol stream is incorrect. "
                                 "The stream ended unexpectedly.")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))

    def u16(self):
        return self.unpack("<H")[0]

    def u32(self):
        return self.unpack("<I")[0]

    def b_varchar(self):
        return self.take(self.u8() * 2).decode("utf-16-le")

    def at_end(self):
        return self.pos >= len(self.data)


def skip_all_headers(payload):
    """The ALL_HEADERS block that leads batches, RPCs and transaction requests."""
    if len(payload) >= 4:
        total = struct.unpack_from("<I", payload)[0]
        if 4 <= total <= len(payload) and total < 1 << 16:
            return total
    return 0


# ---------------------------------------------------------------- date and time values

DATE_RE = re.compile(r"^\s*(\d{4})-(\d{1,2})-(\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?"
                     r"\s*(Z|[+-]\d{2}:?\d{2})?\s*$", re.I)
TIME_RE = re.compile(r"^\s*(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?\s*$")


def parse_when(value, want):
    """Parses stored text as (date, nanoseconds of the day, offset minutes or None).
    `want` is "date", "time" or "datetime"; returns None when the text is not one."""
    if isinstance(value, (bytes, bytearray)):
        value = value.decode("utf-8", "replace")
    if not isinstance(value, str):
        return None
    m = DATE_RE.match(value)
    if m:
        y, mo, d = int(m[1]), int(m[2]), int(m[3])
        try:
            date = datetime.date(y, mo, d)
        except ValueError:
            return None
        h, mi, s = int(m[4] or 0), int(m[5] or 0), int(m[6] or 0)
        frac = int((m[7] or "0").ljust(9, "0"))
        if h > 23 or mi > 59 or s > 59:
            return None
        offset = None
        if m[8]:
            z = m[8].upper().replace(":", "")
            offset = 0 if z == "Z" else (1 if z[0] == "+" else -1) * (int(z[1:3]) * 60 + int(z[3:5]))
        return date, ((h * 60 + mi) * 60 + s) * 10**9 + frac, offset
    m = TIME_RE.match(value)
    if m and want == "time":
        h, mi, s = int(m[1]), int(m[2]), int(m[3] or 0)
        if h > 23 or mi > 59 or s > 59:
            return None
        return DATE_ZERO, ((h * 60 + mi) * 60 + s) * 10**9 + int((m[4] or "0").ljust(9, "0")), None
    return None


def time_bytes(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


def encode_time(nanos, scale):
    units = nanos // 10 ** (9 - scale)
    return units.to_bytes(time_bytes(scale), "little")


def encode_date(date):
    return (date.toordinal() - 1).to_bytes(3, "little")


# ---------------------------------------------------------------- column types

class ColType:
    """The wire type of one result column and the encoder of its values."""

    def __init__(self, code, name, size=0, precision=0, scale=0, plp=False):
        self.code, self.name, self.size = code, name, size
        self.precision, self.scale, self.plp = precision, scale, plp

    def meta(self):
        c = self.code
        if c in (T_INTN, T_BITN, T_FLTN, T_MONEYN, T_DATETIMN):
            return bytes([c, self.size])
        if c == T_DECIMALN:
            return bytes([c, self.size, self.precision, self.scale])
        if c == T_DATEN:
            return bytes([c])
        if c in (T_TIMEN, T_DATETIME2N, T_DATETIMEOFFSETN):
            return bytes([c, self.scale])
        if c == T_NVARCHAR:
            return bytes([c]) + struct.pack("<H", 0xFFFF if self.plp else self.size) + COLLATION
        if c == T_BIGVARBIN:
            return bytes([c]) + struct.pack("<H", 0xFFFF if self.plp else self.size)
        raise AssertionError(c)

    def null(self):
        if self.code in (T_NVARCHAR, T_BIGVARBIN):
            return struct.pack("<Q", PLP_NULL) if self.plp else b"\xff\xff"
        return b"\x00"

    def value(self, v, column):
        """The wire form of a non-NULL value; SqlError when it cannot be converted."""
        c = self.code
        if c in (T_NVARCHAR, T_BIGVARBIN):
            data = ucs2(as_text(v)) if c == T_NVARCHAR else (v if isinstance(v, bytes) else as_text(v).encode())
            if self.plp:
                out = struct.pack("<Q", len(data))
                if data:
                    out += struct.pack("<I", len(data)) + data
                return out + b"\x00\x00\x00\x00"
            return struct.pack("<H", len(data)) + data
        if c in (T_INTN, T_BITN):
            n = as_int(v, self.name, column)
            if c == T_BITN:
                return b"\x01" + bytes([1 if n else 0])
            return bytes([self.size]) + n.to_bytes(self.size, "little", signed=self.size > 1)
        if c == T_FLTN:
            f = as_float(v, self.name)
            return bytes([self.size]) + struct.pack("<d" if self.size == 8 else "<f", f)
        if c == T_DECIMALN:
            d = as_decimal(v, self.name)
            units = int(d.scaleb(self.scale).to_integral_value(decimal.ROUND_HALF_UP))
            if abs(units) >= 10 ** self.precision:
                raise SqlError(8115, f"Arithmetic overflow error converting {type_label(v)} to data type numeric.")
            return bytes([self.size, 0 if units < 0 else 1]) + abs(units).to_bytes(self.size - 1, "little")
        if c == T_MONEYN:
            d = as_decimal(v, self.name)
            units = int(d.scaleb(4).to_integral_value(decimal.ROUND_HALF_UP))
            if self.size == 4:
                return b"\x04" + struct.pack("<i", units)
            return b"\x08" + struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)
        when = parse_when(v, "time" if c == T_TIMEN else "datetime")
        if when is None:
            raise SqlError(241, "Conversion failed when converting date and/or time from character string.")
        date, nanos, offset = when
        if c == T_DATEN:
            return b"\x03" + encode_date(date)
        if c == T_TIMEN:
            return bytes([time_bytes(self.scale)]) + encode_time(nanos, self.scale)
        if c == T_DATETIME2N:
            return bytes([time_bytes(self.scale) + 3]) + encode_time(nanos, self.scale) + encode_date(date)
        if c == T_DATETIMEOFFSETN:
            offset = offset or 0
            utc = datetime.datetime.combine(date, datetime.time()) + datetime.timedelta(
                microseconds=nanos // 1000) - datetime.timedelta(minutes=offset)
            unanos = ((utc.hour * 60 + utc.minute) * 60 + utc.second) * 10**9 + nanos % 10**9
            return bytes([time_bytes(self.scale) + 5]) + encode_time(unanos, self.scale) \
                + encode_date(utc.date()) + struct.pack("<h", offset)
        if c == T_DATETIMN:
            days = (date - DATETIME_EPOCH).days
            if self.size == 4:
                return b"\x04" + struct.pack("<HH", days, nanos // (60 * 10**9))
            return b"\x08" + struct.pack("<iI", days, round(nanos * 300 / 10**9))
        raise AssertionError(c)


def as_text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, float):
        return repr(v)
    return str(v)


def type_label(v):
    return {str: "nvarchar", int: "int", float: "float"}.get(type(v), "varbinary")


def as_int(v, name, column):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v
    if isinstance(v, float) and v.is_integer():
        return int(v)
    if isinstance(v, str) and re.fullmatch(r"\s*[+-]?\d+\s*", v):
        return int(v)
    raise SqlError(245, f"Conversion failed when converting the {type_label(v)} value '{as_text(v)}' "
                        f"to data type {name}.")


def as_float(v, name):
    try:
        return float(v)
    except (TypeError, ValueError):
        raise SqlError(8114, f"Error converting data type {type_label(v)} to {name}.") from None


def as_decimal(v, name):
    try:
        return decimal.Decimal(repr(v) if isinstance(v, float) else as_text(v).strip())
    except decimal.InvalidOperation:
        raise SqlError(8114, f"Error converting data type {type_label(v)} to {name}.") from None


INT_SIZES = {"TINYINT": 1, "SMALLINT": 2, "INT": 4, "MEDIUMINT": 4, "INTEGER": 8, "BIGINT": 8, "INT8": 8}
INT_NAMES = {1: "tinyint", 2: "smallint", 4: "int", 8: "bigint"}


def decimal_size(precision):
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


def column_type(decl, values):
    """The wire type of a result column from its SQLite declared type (may be empty for
    expressions) and the values it holds in this result."""
    m = re.match(r"\s*([A-Za-z_][A-Za-z0-9_ ]*?)\s*(?:\(\s*(\w+)\s*(?:,\s*(\d+)\s*)?\))?\s*$", decl or "")
    base = m[1].upper() if m else ""
    arg1, arg2 = (m[2], m[3]) if m else (None, None)
    present = [v for v in values if v is not None]
    if base in INT_SIZES:
        size = INT_SIZES[base]
        ints = [as_int(v, INT_NAMES[size], None) for v in present]
        while size < 8 and any(not (-(1 << (8 * size - 1)) <= n < (1 << (8 * size - 1))) for n in ints):
            size *= 2
        if size == 1 and any(n < 0 for n in ints):
            size = 2  # tinyint is unsigned
        return ColType(T_INTN, INT_NAMES[size], size)
    if base in ("BIT", "BOOLEAN"):
        return ColType(T_BITN, "bit", 1)
    if base in ("FLOAT", "DOUBLE", "DOUBLE PRECISION"):
        return ColType(T_FLTN, "float", 8)
    if base == "REAL":
        return ColType(T_FLTN, "real", 4)
    if base in ("DECIMAL", "NUMERIC"):
        precision = min(int(arg1), 38) if arg1 and arg1.isdigit() else 18
        scale = min(int(arg2), precision) if arg2 else 0
        return ColType(T_DECIMALN, "numeric", decimal_size(precision), precision, scale)
    if base == "MONEY":
        return ColType(T_MONEYN, "money", 8)
    if base == "SMALLMONEY":
        return ColType(T_MONEYN, "smallmoney", 4)
    if base == "DATE":
        return ColType(T_DATEN, "date")
    if base in ("TIME", "DATETIME2", "DATETIMEOFFSET"):
        scale = min(int(arg1), 7) if arg1 and arg1.isdigit() else 7
        code = {"TIME": T_TIMEN, "DATETIME2": T_DATETIME2N, "DATETIMEOFFSET": T_DATETIMEOFFSETN}[base]
        return ColType(code, base.lower(), scale=scale)
    if base == "DATETIME":
        return ColType(T_DATETIMN, "datetime", 8)
    if base == "SMALLDATETIME":
        return ColType(T_DATETIMN, "smalldatetime", 4)
    if base in ("BLOB", "VARBINARY", "BINARY", "IMAGE") or (not base and present and all(
            isinstance(v, bytes) for v in present)):
        longest = max((len(v) if isinstance(v, bytes) else len(as_text(v).encode()) for v in present), default=0)
        return ColType(T_BIGVARBIN, "varbinary", NVARCHAR_MAX_BYTES, plp=longest > NVARCHAR_MAX_BYTES)
    if not base and present and all(isinstance(v, int) for v in present):
        return ColType(T_INTN, "int", 4) if all(-(1 << 31) <= v < (1 << 31) for v in present) \
            else ColType(T_INTN, "bigint", 8)
    if not base and present and all(isinstance(v, (int, float)) for v in present):
        return ColType(T_FLTN, "float", 8)
    if not base and not present:
        return ColType(T_INTN, "int", 4)
    # Text of any declared type: nvarchar of the declared length, or nvarchar(max).
    longest = max((len(ucs2(as_text(v))) for v in present), default=0)
    size = NVARCHAR_MAX_BYTES
    if arg1 and arg1.isdigit():
        size = min(max(int(arg1) * 2, 2), NVARCHAR_MAX_BYTES)
    if arg1 and arg1.upper() == "MAX":
        return ColType(T_NVARCHAR, "nvarchar", plp=True)
    if longest > size:
        size = longest
    if size > NVARCHAR_MAX_BYTES:
        return ColType(T_NVARCHAR, "nvarchar", plp=True)
    return ColType(T_NVARCHAR, "nvarchar", size)


def result_tokens(names, types, rows, done_tok, done_status):
    """COLMETADATA and the rows of one result set, and its closing DONE token."""
    out = [struct.pack("<BH", TOK_COLMETADATA, len(names))]
    for name, t in zip(names, types):
        out.append(struct.pack("<IH", 0, 0x0001 | 0x0008) + t.meta() + b_varchar(name[:128]))
    for row in rows:
        if any(v is None for v in row):
            bitmap = bytearray((len(row) + 7) // 8)
            values = []
            for i, (v, t) in enumerate(zip(row, types)):
                if v is None:
                    bitmap[i // 8] |= 1 << (i % 8)
                else:
                    values.append(t.value(v, names[i]))
            out.append(bytes([TOK_NBCROW]) + bytes(bitmap) + b"".join(values))
        else:
            out.append(bytes([TOK_ROW]) + b"".join(t.value(v, names[i]) for i, (v, t) in enumerate(zip(row, types))))
    out.append(done(done_status | DONE_COUNT, len(rows), done_tok))
    return b"".join(out)


# ---------------------------------------------------------------- T-SQL to SQLite

TOKEN_RE = re.compile(r"""
    (?P<str>[Nn]?'(?:[^']|'')*'?)
  | (?P<bracket>\[[^\]]*\]?)
  | (?P<dquote>"[^"]*"?)
  | (?P<lcomment>--[^\n]*)
  | (?P<bcomment>/\*.*?(?:\*/|$))
  | (?P<var>@@?[A-Za-z_][A-Za-z0-9_@$#]*)
  | (?P<word>[A-Za-z_#][A-Za-z0-9_$#]*)
  | (?P<num>\d+(?:\.\d*)?)
  | (?P<space>\s+)
  | (?P<other>.)
""", re.S | re.X)


def tokens(sql):
    for m in TOKEN_RE.finditer(sql):
        yield m.lastgroup, m.group()


def split_statements(sql):
    """Splits a batch at semicolons outside literals and comments."""
    parts, current = [], []
    for kind, text in tokens(sql):
        if kind == "other" and text == ";":
            parts.append("".join(current))
            current = []
        else:
            current.append(text)
    parts.append("".join(current))
    return [p.strip() for p in parts if p.strip() and not re.fullmatch(r"(\s|--[^\n]*|/\*.*?\*/)*", p, re.S)]


def split_set_lines(statements):
    """Drivers send groups of SET options one per line without semicolons: each such
    line becomes a statement of its own, and so does the text after the last one."""
    out = []
    for s in statements:
        while re.match(r"^SET\s", s, re.I):
            line, _, rest = s.partition("\n")
            out.append(line.strip())
            s = rest.strip()
        if s:
            out.append(s)
    return out


def unbracket(text):
    return text[1:-1] if text.startswith("[") and text.endswith("]") else text


FUNCTION_MAP = {"ISNULL": "IFNULL", "LEN": "LENGTH", "GETDATE": None, "SYSDATETIME": None,
                "SCOPE_IDENTITY": None}


def translate(sql, current_db="CONFIG", trancount=0, spid=51):
    """Maps a T-SQL statement to SQLite: three-part names to the attached schema,
    N'..' literals, a few functions and @@ variables, TOP n to LIMIT n, and collations.
    Parameters stay as @name (lower-cased), which SQLite binds by name."""
    toks = [(k, t) for k, t in tokens(sql) if k not in ("lcomment", "bcomment")]
    out = []
    i = 0
    limit = None

    def next_sig(j):
        while j < len(toks) and toks[j][0] == "space":
            j += 1
        return j

    while i < len(toks):
        kind, text = toks[i]
        if kind == "str" and text[0] in "Nn":
            out.append(text[1:])
        elif kind in ("word", "bracket"):
            name = unbracket(text)
            upper = name.upper()
            j = next_sig(i + 1)
            # db.dbo.X, db..X, dbo.X
            if upper in DATABASES and j < len(toks) and toks[j][1] == ".":
                k = next_sig(j + 1)
                if k < len(toks) and toks[k][1] == ".":
                    out.append(upper + ".")
                    i = k + 1
                    continue
                if k < len(toks) and unbracket(toks[k][1]).upper() == "DBO":
                    d = next_sig(k + 1)
                    if d < len(toks) and toks[d][1] == ".":
                        out.append(upper + ".")
                        i = d + 1
                        continue
            if upper == "DBO" and j < len(toks) and toks[j][1] == "." and (not out or out[-1].strip() != "."):
                out.append((current_db if current_db in DATABASES else "main") + ".")
                i = j + 1
                continue
            if upper == "TOP" and j < len(toks):
                k = j
                paren = toks[k][1] == "("
                if paren:
                    k = next_sig(k + 1)
                if k < len(toks) and toks[k][0] == "num":
                    limit = toks[k][1]
                    k = next_sig(k + 1)
                    if paren and k < len(toks) and toks[k][1] == ")":
                        k = next_sig(k + 1)
                    elif paren:
                        k = None
                    if k is not None:
                        i = k
                        continue
            if upper == "COLLATE" and j < len(toks):
                coll = unbracket(toks[j][1]).upper()
                out.append("COLLATE " + ("NOCASE" if "_CI" in coll else "BINARY"))
                i = j + 1
                continue
            if upper in FUNCTION_MAP and j < len(toks) and toks[j][1] == "(":
                if upper in ("GETDATE", "SYSDATETIME"):
                    out.append("strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')")
                    k = next_sig(j + 1)
                    i = k + 1 if k < len(toks) and toks[k][1] == ")" else j + 1
                    continue
                if upper == "SCOPE_IDENTITY":
                    out.append("last_insert_rowid")
                    i = j
                    continue
                out.append(FUNCTION_MAP[upper])
                i += 1
                continue
            out.append(text)
        elif kind == "var":
            upper = text.upper()
            if upper == "@@IDENTITY":
                out.append("last_insert_rowid()")
            elif upper == "@@TRANCOUNT":
                out.append(str(trancount))
            elif upper == "@@VERSION":
                out.append("'Microsoft SQL Server 2019 (zarvo TDS test server on SQLite " + sqlite3.sqlite_version + ")'")
            elif upper == "@@SPID":
                out.append(str(spid))
            elif upper.startswith("@@"):
                raise SqlError(137, f"Must declare the scalar variable \"{text}\".", 2, 15)
            else:
                out.append("@" + text[1:].lower())
        else:
            out.append(text)
        i += 1
    result = "".join(out).strip()
    if limit is not None:
        result = result.rstrip(";") + f" LIMIT {limit}"
    return result


def parameter_names(sql):
    """The @names a translated statement uses, lower case, in order of appearance."""
    names = []
    for kind, text in tokens(sql):
        if kind == "var" and not text.startswith("@@") and text.lower() not in names:
            names.append(text.lower())
    return names


def parse_declarations(decl):
    """The parameter names of an sp_executesql / sp_prepare declaration list."""
    names = []
    depth = 0
    current = []
    for ch in decl + ",":
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            part = "".join(current).strip()
            if part:
                names.append(part.split()[0].lower())
            current = []
        else:
            current.append(ch)
    return names


# ---------------------------------------------------------------- failure rules

class FailRules:
    """Statements that should fail, from a control file re-read when it changes and
    from the command line. Each rule: substring, remaining count (None = always),
    error number, disconnect flag."""

    RULE_RE = re.compile(r"^\{([^}]*)\}(.*)$", re.S)

    def __init__(self, path=None, fixed=()):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.file_rules = []
        self.fixed_rules = [r for r in (self.parse(line) for line in fixed) if r]

    @classmethod
    def parse(cls, line):
        line = line.rstrip("\r\n")
        if not line.strip() or line.lstrip().startswith("#"):
            return None
        rule = {"text": line, "left": None, "error": 50000, "disconnect": False}
        m = cls.RULE_RE.match(line)
        if m:
            rule["text"] = m[2]
            for opt in filter(None, (o.strip() for o in m[1].split(","))):
                key, _, val = opt.partition("=")
                key = key.strip().lower()
                if key == "next":
                    rule["left"] = int(val)
                elif key == "error":
                    rule["error"] = int(val)
                elif key == "disconnect":
                    rule["disconnect"] = True
                else:
                    raise ValueError(f"unknown fail rule option {key!r}")
        return rule if rule["text"] else None

    def _reload(self):
        if not self.path:
            return
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except OSError:
            stamp = None
        if stamp == self.stamp:
            return
        self.stamp = stamp
        rules = []
        if stamp is not None:
            try:
                with open(self.path, encoding="utf-8") as f:
                    for line in f:
                        try:
                            r = self.parse(line)
                        except ValueError as e:
                            print(f"fail file: {e}", file=sys.stderr)
                            r = None
                        if r:
                            rules.append(r)
            except OSError:
                pass
        self.file_rules = rules

    def check(self, statement):
        """Raises the rule's failure when `statement` matches one."""
        with self.lock:
            self._reload()
            for rule in self.fixed_rules + self.file_rules:
                if rule["text"] in statement and (rule["left"] is None or rule["left"] > 0):
                    if rule["left"] is not None:
                        rule["left"] -= 1
                    if rule["disconnect"]:
                        raise Disconnect()
                    raise SqlError(rule["error"], f"Statement refused by the test server's fail rule "
                                                  f"'{rule['text']}'.")


# ---------------------------------------------------------------- SQLite access

def open_databases(directory):
    con = sqlite3.connect(":memory:", timeout=30, isolation_level=None, check_same_thread=False)
    for name in DATABASES:
        path = os.path.join(directory, name + ".sqlite")
        fresh = not os.path.exists(path)
        con.execute("ATTACH DATABASE ? AS " + name, (path,))
        if fresh:
            schema = os.path.join(ROOT, "sql", "sqlite", name.lower() + "_schema.sql")
            if os.path.exists(schema):
                with open(schema, encoding="utf-8") as f:
                    script = f.read()
                helper = sqlite3.connect(path)
                helper.executescript(script)
                helper.close()
    return con


def sqlite_error(e):
    """A SQLite failure in SQL Server's words."""
    msg = str(e)
    m = re.match(r"no such table: (?:\w+\.)?(.+)", msg)
    if m:
        return SqlError(208, f"Invalid object name '{m[1]}'.")
    m = re.match(r"no such column: (.+)", msg)
    if m:
        return SqlError(207, f"Invalid column name '{m[1].split('.')[-1]}'.")
    m = re.match(r'near "(.*)": syntax error', msg)
    if m:
        return SqlError(102, f"Incorrect syntax near '{m[1]}'.", 1, 15)
    if "syntax error" in msg or "incomplete input" in msg:
        return SqlError(102, "Incorrect syntax near the end of the statement.", 1, 15)
    m = re.match(r"NOT NULL constraint failed: (\w+)\.(\w+)", msg)
    if m:
        return SqlError(515, f"Cannot insert the value NULL into column '{m[2]}', table '{m[1]}'; "
                             f"column does not allow nulls. INSERT fails.", 2)
    if msg.startswith("UNIQUE constraint failed"):
        return SqlError(2627, f"Violation of UNIQUE KEY constraint. Cannot insert duplicate key ({msg}).")
    if "database is locked" in msg or "database table is locked" in msg:
        return SqlError(1222, "Lock request time out period exceeded.")
    if "onversion failed" in msg:
        return SqlError(241, msg if msg.endswith(".") else msg + ".")
    if "truncated" in msg:
        return SqlError(8152, msg if msg.endswith(".") else msg + ".")
    return SqlError(50000, msg)


# ---------------------------------------------------------------- one client

class Session:
    """The state of one client connection and the answers to its requests."""

    def __init__(self, sock, server):
        self.sock = sock
        self.server = server
        self.spid = next(SESSION_IDS)
        self.opts = server.opts
        self.packet_size = 4096
        self.packet_id = 0
        self.db = None
        self.current_db = "CONFIG"
        self.trancount = 0
        self.tran_id = 0
        self.implicit = False
        self.nocount = False
        self.prepared = {}
        self.next_handle = 1
        self.meta_cache = {}
        self.buffer = b""

    def log(self, text):
        if self.opts.verbose:
            print(f"[{threading.get_ident() % 10000}] {text}", file=sys.stderr, flush=True)

    # -- packets
    def recv_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_message(self):
        payload = b""
        while True:
            header = self.recv_exact(8)
            ptype, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
            if length < 8:
                raise EOFError
            payload += self.recv_exact(length - 8)
            if status & STATUS_EOM:
                return ptype, payload

    def send(self, data, ptype=PKT_REPLY):
        room = self.packet_size - 8
        chunks = [data[i:i + room] for i in range(0, len(data), room)] or [b""]
        out = []
        for n, chunk in enumerate(chunks):
            self.packet_id = (self.packet_id + 1) % 256
            status = STATUS_EOM if n == len(chunks) - 1 else 0
            out.append(struct.pack(">BBHHBB", ptype, status, len(chunk) + 8, self.spid & 0xFFFF, self.packet_id, 0) + chunk)
        self.sock.sendall(b"".join(out))

    # -- main loop
    def hung(self):
        """While the hang file exists the server is frozen: a request that arrives then
        is never answered, and its connection stays silent until the client leaves."""
        path = getattr(self.opts, "hang_file", None)
        if not path or not os.path.exists(path):
            return False
        self.log("hung: not answering")
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        return True

    def run(self):
        try:
            ptype, payload = self.read_message()
            if self.hung():
                return
            if ptype == PKT_PRELOGIN:
                self.send(self.prelogin_reply(payload))
                ptype, payload = self.read_message()
            if ptype != PKT_LOGIN7 or not self.login(payload):
                return
            while True:
                ptype, payload = self.read_message()
                if self.hung():
                    return
                if ptype == PKT_ATTENTION:
                    self.send(done(DONE_ATTN))
                    continue
                try:
                    if ptype == PKT_SQL_BATCH:
                        reply = self.sql_batch(payload)
                    elif ptype == PKT_RPC:
                        reply = self.rpc(payload)
                    elif ptype == PKT_TRANS_MGR:
                        reply = self.trans_mgr(payload)
                    else:
                        reply = error_token(SqlError(4002, f"Unsupported packet type 0x{ptype:02x}.")) \
                            + done(DONE_ERROR)
                except SqlError as e:
                    reply = error_token(e) + done(DONE_ERROR)
                except (Disconnect, EOFError, OSError):
                    raise
                except Exception as e:  # a request this server cannot read: say so, keep serving
                    self.log(f"unreadable request: {e!r}")
                    reply = error_token(SqlError(4002, "The incoming tabular data stream (TDS) protocol stream "
                                                       f"is incorrect: {type(e).__name__}.")) + done(DONE_ERROR)
                self.send(reply)
        except (EOFError, ConnectionError, Disconnect, OSError):
            pass
        except Exception as e:  # an unreadable PRELOGIN or LOGIN7: drop the connection
            self.log(f"unreadable login: {e!r}")
        finally:
            if self.db is not None:
                try:
                    if self.db.in_transaction:
                        self.db.execute("ROLLBACK")
                except sqlite3.Error:
                    pass
                self.db.close()

    # -- PRELOGIN and LOGIN7
    def prelogin_reply(self, payload):
        options = [(0x00, bytes([15, 0, 0x07, 0xD0, 0, 0])),  # VERSION 15.0.2000
                   (0x01, bytes([0x02])),                      # ENCRYPT_NOT_SUP
                   (0x02, b"\x00"),                            # INSTOPT
                   (0x03, b""),                                # THREADID
                   (0x04, b"\x00")]                            # MARS off
        offset = len(options) * 5 + 1
        head, body = b"", b""
        for tok, data in options:
            head += struct.pack(">BHH", tok, offset + len(body), len(data))
            body += data
        return head + b"\xff" + body

    def login(self, payload):
        r = Reader(payload)
        (length, version, packet_size, _prog, _pid, _conn, _f1, _f2, _tf, _f3, _tz, _lcid) = r.unpack("<IIIIIIBBBBiI")
        fields = []
        for _ in range(9):  # host, user, password, app, server, extension, library, language, database
            fields.append(r.unpack("<HH"))

        def text(i, raw=False):
            off, n = fields[i]
            data = payload[off:off + 2 * n]
            if raw:
                return data
            return data.decode("utf-16-le", "replace")

        user = text(1)
        pw_raw = bytearray(text(2, raw=True))
        for i, b in enumerate(pw_raw):
            b ^= 0xA5
            pw_raw[i] = ((b & 0x0F) << 4) | (b >> 4)
        password = pw_raw.decode("utf-16-le", "replace")
        database = text(8)
        self.log(f"login user={user!r} database={database!r} version=0x{version:08x} packet={packet_size}")
        if user.lower() != self.opts.user.lower() or password != self.opts.password:
            self.send(error_token(SqlError(18456, f"Login failed for user '{user}'.", 1, 14)) + done(DONE_ERROR))
            return False
        wanted = database or "CONFIG"
        if wanted.upper() not in DATABASES + ("MASTER", "TEMPDB"):
            self.send(error_token(SqlError(4060, f'Cannot open database "{wanted}" requested by the login. '
                                                 f"The login failed.", 1, 11)) + done(DONE_ERROR))
            return False
        try:
            self.db = open_databases(self.opts.dir)
        except sqlite3.Error as e:
            self.send(error_token(SqlError(4060, f"Cannot open the test databases: {e}", 1, 11)) + done(DONE_ERROR))
            return False
        self.current_db = wanted.upper() if wanted.upper() in DATABASES else wanted.lower()
        if packet_size:
            self.packet_size = max(512, min(packet_size, 32767))
        reply = (envchange(ENV_DATABASE, b_varchar(self.current_db), b_varchar("master"))
                 + info_token(5701, f"Changed database context to '{self.current_db}'.")
                 + envchange(ENV_COLLATION, b_varbyte(COLLATION), b_varbyte(b""))
                 + envchange(ENV_LANGUAGE, b_varchar("us_english"), b_varchar(""))
                 + info_token(5703, "Changed language setting to us_english.")
                 + token(TOK_LOGINACK, bytes([1]) + bytes([0x74, 0x00, 0x00, 0x04])
                         + b_varchar("Microsoft SQL Server") + bytes([15, 0, 0x07, 0xD0]))
                 + envchange(ENV_PACKETSIZE, b_varchar(str(self.packet_size)), b_varchar("4096"))
                 + done(DONE_FINAL))
        self.send(reply)
        return True

    # -- transactions
    def descriptor(self):
        return struct.pack("<Q", self.tran_id)

    def begin(self):
        out = b""
        if self.trancount == 0:
            try:
                self.db.execute("BEGIN")
            except sqlite3.Error as e:
                raise sqlite_error(e) from None
            self.tran_id += 1
            out = envchange(ENV_BEGIN_TRAN, b_varbyte(self.descriptor()), b"\x00")
        self.trancount += 1
        return out

    def commit(self):
        if self.trancount == 0:
            raise SqlError(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        self.trancount -= 1
        if self.trancount == 0:
            try:
                self.db.execute("COMMIT")
            except sqlite3.Error as e:
                self.rollback()
                raise sqlite_error(e) from None
            return envchange(ENV_COMMIT_TRAN, b"\x00", b_varbyte(self.descriptor()))
        return b""

    def rollback(self):
        if self.trancount == 0:
            raise SqlError(3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        self.trancount = 0
        try:
            if self.db.in_transaction:
                self.db.execute("ROLLBACK")
        except sqlite3.Error:
            pass
        return envchange(ENV_ROLLBACK_TRAN, b"\x00", b_varbyte(self.descriptor()))

    def trans_mgr(self, payload):
        r = Reader(payload, skip_all_headers(payload))
        request = r.u16()
        self.log(f"transaction request {request}")
        if request == 5:  # TM_BEGIN_XACT
            return self.begin() + done(DONE_FINAL)
        if request in (7, 8):  # TM_COMMIT_XACT, TM_ROLLBACK_XACT
            if not r.at_end():
                r.b_varchar()
            flags = r.u8() if not r.at_end() else 0
            if request == 8 and self.trancount == 0:
                out = b""
            else:
                out = self.commit() if request == 7 else self.rollback()
            if flags & 0x01:
                out += self.begin()
            return out + done(DONE_FINAL)
        if request == 0:  # TM_GET_DTC_ADDRESS
            return done(DONE_FINAL)
        raise SqlError(4002, f"Unsupported transaction manager request {request}.")

    # -- batches
    CONTROL = [
        (re.compile(r"^BEGIN\s+TRAN(SACTION)?(\s+\w+)?$", re.I), "begin"),
        (re.compile(r"^COMMIT(\s+(TRAN|TRANSACTION|WORK)(\s+\w+)?)?$", re.I), "commit"),
        (re.compile(r"^ROLLBACK(\s+(TRAN|TRANSACTION|WORK)(\s+\w+)?)?$", re.I), "rollback"),
        (re.compile(r"^IF\s+@@TRANCOUNT\s*>\s*0\s+(COMMIT|ROLLBACK)(\s+(TRAN|TRANSACTION))?"
                    r"(\s*;?\s*BEGIN\s+TRAN(SACTION)?)?$", re.I), "iftran"),
        (re.compile(r"^USE\s+(\[?\w+\]?)$", re.I), "use"),
        (re.compile(r"^PRINT\b.*$", re.I | re.S), "nothing"),
    ]

    def control(self, stmt):
        """Answers a statement SQLite cannot run (transactions, SET options, USE).
        Returns (tokens, handled)."""
        s = stmt.strip().rstrip(";").strip()
        if re.match(r"^SET\s", s, re.I):
            out = b""
            for line in re.split(r"\n|(?=\bSET\s)", s, flags=re.I):
                line = line.strip()
                m = re.match(r"^SET\s+(\w+)\s+(ON|OFF)\b", line, re.I)
                if m and m[1].upper() == "IMPLICIT_TRANSACTIONS":
                    self.implicit = m[2].upper() == "ON"
                elif m and m[1].upper() == "NOCOUNT":
                    self.nocount = m[2].upper() == "ON"
            return out, True
        for pattern, what in self.CONTROL:
            m = pattern.match(s)
            if not m:
                continue
            if what == "begin":
                return self.begin(), True
            if what == "commit":
                return self.commit(), True
            if what == "rollback":
                return self.rollback(), True
            if what == "iftran":
                out = b""
                if self.trancount > 0:
                    out += self.commit() if m[1].upper() == "COMMIT" else self.rollback()
                if m[4]:
                    out += self.begin()
                return out, True
            if what == "use":
                name = unbracket(m[1])
                if name.upper() not in DATABASES + ("MASTER", "TEMPDB"):
                    raise SqlError(911, f"Database '{name}' does not exist. Make sure that the name is "
                                        f"entered correctly.")
                old, self.current_db = self.current_db, name.upper() if name.upper() in DATABASES else name
                return (envchange(ENV_DATABASE, b_varchar(self.current_db), b_varchar(old))
                        + info_token(5701, f"Changed database context to '{self.current_db}'.")), True
            return b"", True
        return b"", False

    def sql_batch(self, payload):
        text = payload[skip_all_headers(payload):].decode("utf-16-le", "replace")
        self.log(f"batch: {text!r}")
        return self.run_statements(split_set_lines(split_statements(text)), {}, TOK_DONE)

    def run_statements(self, statements, params, done_tok):
        """Runs the statements of one batch or procedure call; each answer closes with
        `done_tok`, all but the last with DONE_MORE. An error ends the batch."""
        out = []
        if not statements:
            return done(DONE_FINAL, tok=done_tok) if done_tok == TOK_DONE else b""
        for n, stmt in enumerate(statements):
            last = n == len(statements) - 1 and done_tok == TOK_DONE
            more = 0 if last else DONE_MORE
            try:
                self.server.rules.check(stmt)
                ctl, handled = self.control(stmt)
                if handled:
                    out.append(ctl + done(more | (DONE_INXACT if self.trancount else 0), tok=done_tok))
                    continue
                out.append(self.execute(stmt, params, done_tok, more))
            except SqlError as e:
                self.log(f"error {e.number}: {e.message}")
                out.append(error_token(e) + done(DONE_ERROR | (0 if done_tok == TOK_DONE else DONE_MORE),
                                                 tok=done_tok))
                if done_tok != TOK_DONE:
                    raise _ProcError(b"".join(out))
                break
        return b"".join(out)

    def column_decltypes(self, sql, names):
        """Declared SQLite types of a SELECT's result columns (empty for expressions)."""
        cached = self.meta_cache.get(sql)
        if cached is not None and len(cached) == len(names):
            return cached
        decls = [""] * len(names)
        probe = re.sub(r"@[A-Za-z_][A-Za-z0-9_]*", "NULL", sql)
        try:
            self.db.execute("CREATE TEMP VIEW zarvo_tds_probe AS " + probe)
            try:
                info = self.db.execute("PRAGMA temp.table_info(zarvo_tds_probe)").fetchall()
                if len(info) == len(names):
                    decls = [row[2] or "" for row in info]
            finally:
                self.db.execute("DROP VIEW temp.zarvo_tds_probe")
        except sqlite3.Error:
            pass
        if len(self.meta_cache) > 500:
            self.meta_cache.clear()
        self.meta_cache[sql] = decls
        return decls

    def execute(self, stmt, params, done_tok, more):
        sql = translate(stmt, self.current_db, self.trancount, self.spid)
        used = parameter_names(sql)
        missing = [p for p in used if p not in params]
        if missing:
            raise SqlError(137, f"Must declare the scalar variable \"@{missing[0]}\".", 2, 15)
        bind = {p[1:]: params[p] for p in used}
        self.log(f"sqlite: {sql!r} {bind!r}")
        if self.implicit and self.trancount == 0 and re.match(r"^\s*(SELECT|INSERT|UPDATE|DELETE|WITH)\b", sql, re.I):
            prefix = self.begin()
        else:
            prefix = b""
        try:
            cur = self.db.execute(sql, bind)
            rows = cur.fetchall() if cur.description else None
        except sqlite3.Error as e:
            raise sqlite_error(e) from None
        inxact = DONE_INXACT if self.trancount else 0
        if rows is not None:
            names = [d[0] for d in cur.description]
            decls = self.column_decltypes(sql, names)
            types = [column_type(decls[i], [r[i] for r in rows]) for i in range(len(names))]
            return prefix + result_tokens(names, types, rows, done_tok, more | inxact)
        count = cur.rowcount
        status = more | inxact
        if count >= 0 and not self.nocount:
            status |= DONE_COUNT
        return prefix + done(status, max(count, 0), done_tok)

    # -- RPC
    def rpc(self, payload):
        r = Reader(payload, skip_all_headers(payload))
        out = []
        while not r.at_end():
            name_len = r.u16()
            if name_len == 0xFFFF:
                proc = PROC_NAMES.get(r.u16(), "?")
            else:
                proc = r.take(name_len * 2).decode("utf-16-le")
            r.u16()  # option flags
            params = []
            while not r.at_end() and r.data[r.pos] not in (0x80, 0xFF, 0xFE):
                pname = r.b_varchar()
                status = r.u8()
                value, tinfo = read_param(r)
                params.append((pname, status, value, tinfo))
            self.log(f"rpc {proc} {[(p[0], p[2] if not isinstance(p[2], str) or len(p[2]) < 200 else f'<{len(p[2])} chars, type 0x{p[3]:02x}>') for p in params]!r}")
            try:
                out.append(self.call(proc.lower().split(".")[-1], params))
            except _ProcError as e:
                out.append(e.data + done(DONE_ERROR, tok=TOK_DONEPROC))
                return b"".join(out)
            except SqlError as e:
                out.append(error_token(e) + done(DONE_ERROR, tok=TOK_DONEPROC))
                return b"".join(out)
            if not r.at_end() and r.data[r.pos] in (0x80, 0xFF, 0xFE):
                r.u8()  # batch separator
        if not out:
            raise SqlError(4002, "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
                                 "stream is incorrect: no procedure named.")
        return b"".join(out)

    def call(self, proc, params):
        values = [p[2] for p in params]
        if proc == "sp_executesql":
            if not values or not isinstance(values[0], str):
                raise SqlError(214, "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'.")
            stmt = values[0]
            decl_names = parse_declarations(values[1]) if len(values) > 1 and isinstance(values[1], str) else []
            bound = self.bind_named(params[2:], decl_names)
            return self.proc_result(self.run_statements(split_statements(stmt), bound, TOK_DONEINPROC))
        if proc in ("sp_prepare", "sp_prepexec"):
            # @handle OUTPUT, @params, @stmt, [values...]
            decl = values[1] if len(values) > 1 and isinstance(values[1], str) else ""
            stmt = values[2] if len(values) > 2 else ""
            handle = self.next_handle
            self.next_handle += 1
            self.prepared[handle] = (stmt, parse_declarations(decl))
            out = b""
            if proc == "sp_prepexec":
                bound = self.bind_named(params[3:], self.prepared[handle][1])
                out = self.run_statements(split_statements(stmt), bound, TOK_DONEINPROC)
            return out + self.return_value(params[0][0], handle) + self.proc_result(b"")
        if proc == "sp_execute":
            handle = values[0] if values else None
            if handle not in self.prepared:
                raise SqlError(8179, f"Could not find prepared statement with handle {handle}.")
            stmt, names = self.prepared[handle]
            bound = self.bind_named(params[1:], names)
            return self.proc_result(self.run_statements(split_statements(stmt), bound, TOK_DONEINPROC))
        if proc == "sp_unprepare":
            self.prepared.pop(values[0] if values else None, None)
            return self.proc_result(b"")
        raise SqlError(2812, f"Could not find stored procedure '{proc}'.")

    @staticmethod
    def bind_named(params, decl_names):
        bound = {}
        for i, (pname, _status, value, _t) in enumerate(params):
            name = pname.lower() if pname else (decl_names[i] if i < len(decl_names) else f"@p{i + 1}")
            bound[name] = value
        return bound

    def return_value(self, name, handle):
        body = struct.pack("<H", 0) + b_varchar(name or "@handle") + bytes([0x01]) + struct.pack("<IH", 0, 0x0001) \
            + bytes([T_INTN, 4]) + b"\x04" + struct.pack("<i", handle)
        return bytes([TOK_RETURNVALUE]) + body

    def proc_result(self, inner):
        return inner + bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + done(DONE_FINAL, tok=TOK_DONEPROC)


class _ProcError(Exception):
    def __init__(self, data):
        super().__init__("procedure failed")
        self.data = data


def read_param(r):
    """One RPC parameter value: (python value, type code)."""
    t = r.u8()
    if t in FIXED_LEN:
        return decode_fixed(t, r.take(FIXED_LEN[t])), t
    if t in (T_INTN, T_BITN, T_FLTN, T_MONEYN, T_DATETIMN, T_GUID, T_CHAR, T_VARCHAR, T_BINARY, T_VARBINARY):
        r.u8()  # max length
        n = r.u8()
        if n == 0:
            return None, t
        data = r.take(n)
        if t in (T_INTN, T_BITN):
            return int.from_bytes(data, "little", signed=n > 1), t
        if t == T_FLTN:
            return struct.unpack("<d" if n == 8 else "<f", data)[0], t
        if t == T_MONEYN:
            return decode_fixed(T_MONEY if n == 8 else T_MONEY4, data), t
        if t == T_DATETIMN:
            return decode_fixed(T_DATETIME if n == 8 else T_DATETIM4, data), t
        if t in (T_CHAR, T_VARCHAR):
            return data.decode("utf-8", "replace"), t
        return bytes(data), t
    if t in (T_DECIMALN, T_NUMERICN, T_DECIMAL, T_NUMERIC):
        r.u8()
        _precision, scale = r.u8(), r.u8()
        n = r.u8()
        if n == 0:
            return None, t
        data = r.take(n)
        units = int.from_bytes(data[1:], "little")
        d = decimal.Decimal(units if data[0] else -units).scaleb(-scale)
        return str(d), t
    if t == T_DATEN:
        n = r.u8()
        if n == 0:
            return None, t
        return (DATE_ZERO + datetime.timedelta(days=int.from_bytes(r.take(3), "little"))).isoformat(), t
    if t in (T_TIMEN, T_DATETIME2N, T_DATETIMEOFFSETN):
        scale = r.u8()
        n = r.u8()
        if n == 0:
            return None, t
        data = r.take(n)
        tb = time_bytes(scale)
        nanos = int.from_bytes(data[:tb], "little") * 10 ** (9 - scale)
        clock = (datetime.datetime.min + datetime.timedelta(microseconds=nanos // 1000)).time()
        if t == T_TIMEN:
            return clock.isoformat(), t
        date = DATE_ZERO + datetime.timedelta(days=int.from_bytes(data[tb:tb + 3], "little"))
        text = datetime.datetime.combine(date, clock).isoformat(sep=" ")
        if t == T_DATETIMEOFFSETN:
            off = struct.unpack("<h", data[tb + 3:tb + 5])[0]
            local = datetime.datetime.combine(date, clock) + datetime.timedelta(minutes=off)
            text = local.isoformat(sep=" ") + ("+" if off >= 0 else "-") + f"{abs(off) // 60:02d}:{abs(off) % 60:02d}"
        return text, t
    if t in (T_BIGVARCHR, T_BIGCHAR, T_NVARCHAR, T_NCHAR, T_BIGVARBIN, T_BIGBINARY):
        maxlen = r.u16()
        if t in (T_BIGVARCHR, T_BIGCHAR, T_NVARCHAR, T_NCHAR):
            r.take(5)  # collation
        if maxlen == 0xFFFF:
            total = struct.unpack("<Q", r.take(8))[0]
            if total == PLP_NULL:
                return None, t
            data = b""
            while True:
                n = r.u32()
                if n == 0:
                    break
                data += r.take(n)
        else:
            n = r.u16()
            if n == 0xFFFF:
                return None, t
            data = r.take(n)
        return decode_chars(t, data), t
    if t in (T_TEXT, T_NTEXT, T_IMAGE):
        r.u32()
        if t != T_IMAGE:
            r.take(5)
        n = r.u32()
        if n == 0xFFFFFFFF:
            return None, t
        return decode_chars(t, r.take(n)), t
    raise SqlError(8016, f"The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream "
                         f"is incorrect. Parameter has an unsupported data type 0x{t:02X}.")


def decode_chars(t, data):
    if t in (T_NVARCHAR, T_NCHAR, T_NTEXT):
        return data.decode("utf-16-le", "replace")
    if t in (T_BIGVARCHR, T_BIGCHAR, T_TEXT):
        return data.decode("utf-8", "replace")
    return bytes(data)


def decode_fixed(t, data):
    if t == T_NULL:
        return None
    if t in (T_INT1, T_BIT):
        return data[0]
    if t in (T_INT2, T_INT4, T_INT8):
        return int.from_bytes(data, "little", signed=True)
    if t == T_FLT4:
        return struct.unpack("<f", data)[0]
    if t == T_FLT8:
        return struct.unpack("<d", data)[0]
    if t == T_MONEY:
        hi, lo = struct.unpack("<iI", data)
        return str(decimal.Decimal((hi << 32) | lo).scaleb(-4))
    if t == T_MONEY4:
        return str(decimal.Decimal(struct.unpack("<i", data)[0]).scaleb(-4))
    if t == T_DATETIME:
        days, ticks = struct.unpack("<iI", data)
        return (datetime.datetime.combine(DATETIME_EPOCH, datetime.time())
                + datetime.timedelta(days=days, microseconds=round(ticks * 10**6 / 300))).isoformat(sep=" ")
    if t == T_DATETIM4:
        days, minutes = struct.unpack("<HH", data)
        return (datetime.datetime.combine(DATETIME_EPOCH, datetime.time())
                + datetime.timedelta(days=days, minutes=minutes)).isoformat(sep=" ")
    raise AssertionError(t)


# ---------------------------------------------------------------- server

class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Session(self.request, self.server).run()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, opts):
        self.opts = opts
        self.rules = FailRules(opts.fail_file, opts.fail or ())
        super().__init__((opts.host, opts.port), Handler)


def main(argv=None):
    ap = argparse.ArgumentParser(description="TDS 7.4 test server answering from SQLite files")
    ap.add_argument("--dir", required=True, help="directory holding CONFIG.sqlite and ZARVODB.sqlite")
    ap.add_argument("--port", type=int, default=0, help="TCP port (0: any free port)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--fail-file", help="file of failure rules, re-read when it changes")
    ap.add_argument("--fail", action="append", help="a failure rule (same form as a fail-file line)")
    ap.add_argument("--hang-file", help="while this file exists, accept connections and answer nothing")
    ap.add_argument("--verbose", action="store_true", help="log requests on standard error")
    opts = ap.parse_args(argv)
    if not os.path.isdir(opts.dir):
        print(f"no such directory: {opts.dir}", file=sys.stderr)
        return 2
    # Create missing database files once, before clients race to do it.
    open_databases(opts.dir).close()
    server = Server(opts)
    print(f"listening on {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
