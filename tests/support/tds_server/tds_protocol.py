"""TDS 7.x wire format: packets, the request parsers and the response tokens.

Only what a SQL Server answering the FreeTDS ODBC driver needs: PRELOGIN, LOGIN7,
SQL batches, RPC requests with typed parameters, transaction-manager requests and
attention, answered with ENVCHANGE, INFO/ERROR, LOGINACK, COLMETADATA/ROW,
RETURNSTATUS/RETURNVALUE and the DONE family.
"""

import decimal
import struct
import uuid

# Packet types
PKT_SQL_BATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_TRANSACTION = 0x0E
PKT_LOGIN7 = 0x10
PKT_PRELOGIN = 0x12

STATUS_EOM = 0x01

# TDS versions as they travel in LOGIN7 (little endian) and LOGINACK (big endian)
TDS71 = 0x71000001
TDS72 = 0x72090002
TDS73A = 0x730A0003
TDS73B = 0x730B0003
TDS74 = 0x74000004
KNOWN_VERSIONS = (TDS71, TDS72, TDS73A, TDS73B, TDS74)
VERSION_NAMES = {TDS71: "7.1", TDS72: "7.2", TDS73A: "7.3", TDS73B: "7.3", TDS74: "7.4"}

# DONE status bits
DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_COUNT = 0x10
DONE_ATTN = 0x20

# DONE current-command values as SQL Server reports them
CMD_SELECT = 0xC1
CMD_INSERT = 0xC3
CMD_UPDATE = 0xC5
CMD_EXECUTE = 0xE0
CMD_SET = 0xB9

# Well-known stored procedure ids in an RPC request
PROC_IDS = {
    1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
    5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch",
    8: "sp_cursoroption", 9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare",
    12: "sp_execute", 13: "sp_prepexec", 14: "sp_prepexecrpc", 15: "sp_unprepare",
}

# Chinese_PRC_CI_AS: LCID 0x0804, case/kana/width insensitive, Windows collation.
# The warehouse servers run with it, so varchar data travels as GBK.
COLLATION_CHINESE_PRC_CI_AS = bytes([0x04, 0x08, 0xD0, 0x00, 0x00])

# Product version sent in PRELOGIN and LOGINACK: SQL Server 2019 (15.0.2000).
SERVER_VERSION = (15, 0, 2000)


class ProtocolError(Exception):
    """The client sent something this server cannot parse."""


# ----------------------------------------------------------------------------- packets

def split_packets(ptype, payload, packet_size, spid):
    """Splits one message into packets of at most packet_size bytes."""
    chunk = max(packet_size - 8, 1)
    out = bytearray()
    packet_id = 1
    pos = 0
    while True:
        part = payload[pos:pos + chunk]
        pos += len(part)
        last = pos >= len(payload)
        out += struct.pack(">BBHHBB", ptype, STATUS_EOM if last else 0, len(part) + 8,
                           spid, packet_id & 0xFF, 0)
        out += part
        packet_id += 1
        if last:
            return bytes(out)


# ----------------------------------------------------------------------------- reader

class Reader:
    """Little-endian cursor over a request payload."""

    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ProtocolError("truncated request")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def b_varchar(self):
        return self.take(self.u8() * 2).decode("utf-16-le")

    def us_varchar(self):
        return self.take(self.u16() * 2).decode("utf-16-le")

    def at_end(self):
        return self.pos >= len(self.data)


def skip_all_headers(r, tds_version):
    """TDS 7.2 and later put ALL_HEADERS in front of batches, RPCs and TM requests."""
    if tds_version >= TDS72:
        total = r.u32()
        if total < 4:
            raise ProtocolError("bad ALL_HEADERS length")
        r.take(total - 4)


# ----------------------------------------------------------------------------- PRELOGIN

def parse_prelogin(payload):
    """Returns the options of a PRELOGIN request as {token: bytes}."""
    options = {}
    pos = 0
    while pos < len(payload) and payload[pos] != 0xFF:
        if pos + 5 > len(payload):
            raise ProtocolError("truncated PRELOGIN")
        token, offset, length = struct.unpack(">BHH", payload[pos:pos + 5])
        options[token] = payload[offset:offset + length]
        pos += 5
    return options


def prelogin_response():
    """Encryption not supported: the client goes on in clear text, login included."""
    major, minor, build = SERVER_VERSION
    entries = [
        (0x00, struct.pack(">BBHH", major, minor, build, 0)),  # VERSION
        (0x01, b"\x02"),                                         # ENCRYPTION: NOT_SUP
        (0x02, b"\x00"),                                         # INSTOPT: instance matched
        (0x03, b""),                                             # THREADID
        (0x04, b"\x00"),                                         # MARS off
    ]
    header_len = 5 * len(entries) + 1
    head = bytearray()
    body = bytearray()
    for token, data in entries:
        head += struct.pack(">BHH", token, header_len + len(body), len(data))
        body += data
    return bytes(head) + b"\xFF" + bytes(body)


# ----------------------------------------------------------------------------- LOGIN7

def unscramble_password(raw):
    """Undoes the LOGIN7 password scrambling: XOR 0xA5, then swap the nibbles."""
    out = bytearray()
    for b in raw:
        b ^= 0xA5
        out.append(((b & 0x0F) << 4) | (b >> 4))
    return bytes(out).decode("utf-16-le")


def parse_login7(payload):
    if len(payload) < 94:
        raise ProtocolError("LOGIN7 too short")
    (_length, tds_version, packet_size, _prog_ver, client_pid, _conn_id) = struct.unpack_from(
        "<IIIIII", payload, 0)

    def field(offset_pos):
        off, count = struct.unpack_from("<HH", payload, offset_pos)
        return payload[off:off + count * 2]

    return {
        "tds_version": tds_version,
        "packet_size": packet_size,
        "client_pid": client_pid,
        "host": field(36).decode("utf-16-le"),
        "user": field(40).decode("utf-16-le"),
        "password": unscramble_password(field(44)),
        "app": field(48).decode("utf-16-le"),
        "server": field(52).decode("utf-16-le"),
        "library": field(60).decode("utf-16-le"),
        "language": field(64).decode("utf-16-le"),
        "database": field(68).decode("utf-16-le"),
    }


# ----------------------------------------------------------------------------- RPC

def parse_rpc(payload, tds_version):
    """Returns the calls of an RPC request: [(proc name, [param dict])]."""
    r = Reader(payload)
    skip_all_headers(r, tds_version)
    calls = []
    while not r.at_end():
        name_len = r.u16()
        if name_len == 0xFFFF:
            proc_id = r.u16()
            name = PROC_IDS.get(proc_id, "proc#%d" % proc_id)
        else:
            name = r.take(name_len * 2).decode("utf-16-le")
        r.u16()  # option flags (recompile, no metadata)
        params = []
        while not r.at_end() and r.data[r.pos] not in (0x80, 0xFF, 0xFE):
            pname = r.b_varchar()
            status = r.u8()
            tinfo = read_type_info(r)
            value = read_value(r, tinfo)
            params.append({"name": pname, "output": bool(status & 0x01), "type": tinfo,
                           "value": value})
        calls.append((name, params))
        if not r.at_end():
            r.u8()  # batch separator between calls
    return calls


FIXED_TYPES = {0x1F: 0, 0x30: 1, 0x32: 1, 0x34: 2, 0x38: 4, 0x3A: 4, 0x3B: 4, 0x3C: 8,
               0x3D: 8, 0x3E: 8, 0x7A: 4, 0x7F: 8}
BYTELEN_TYPES = (0x24, 0x26, 0x68, 0x6D, 0x6E, 0x6F)
CHAR_TYPES = (0xA7, 0xAF, 0xE7, 0xEF)      # varchar, char, nvarchar, nchar
BINARY_TYPES = (0xA5, 0xAD)                # varbinary, binary
LONG_TYPES = (0x23, 0x63, 0x22)            # text, ntext, image
UNICODE_TYPES = (0xE7, 0xEF, 0x63)


def read_type_info(r):
    t = r.u8()
    info = {"id": t}
    if t in FIXED_TYPES:
        info["size"] = FIXED_TYPES[t]
    elif t in BYTELEN_TYPES:
        info["size"] = r.u8()
    elif t in (0x6A, 0x6C):                 # decimal, numeric
        info["size"] = r.u8()
        info["precision"] = r.u8()
        info["scale"] = r.u8()
    elif t == 0x28:                         # date
        pass
    elif t in (0x29, 0x2A, 0x2B):           # time, datetime2, datetimeoffset
        info["scale"] = r.u8()
    elif t in CHAR_TYPES:
        info["size"] = r.u16()
        info["collation"] = r.take(5)
    elif t in BINARY_TYPES:
        info["size"] = r.u16()
    elif t in (0x23, 0x63):
        info["size"] = r.u32()
        info["collation"] = r.take(5)
    elif t == 0x22:
        info["size"] = r.u32()
    else:
        raise ProtocolError("unsupported parameter type 0x%02X" % t)
    return info


def collation_codec(collation):
    """Python codec for varchar data in the given collation (only what the tests meet)."""
    lcid = int.from_bytes(collation[0:3], "little") & 0xFFFFF if collation else 0
    return {0x0804: "gb18030", 0x0404: "big5", 0x0411: "cp932"}.get(lcid, "cp1252")


def read_value(r, info):
    t = info["id"]
    if t in FIXED_TYPES:
        raw = r.take(info["size"])
        return None if t == 0x1F else decode_scalar(t, raw, info)
    if t in BYTELEN_TYPES or t in (0x6A, 0x6C, 0x28, 0x29, 0x2A, 0x2B):
        n = r.u8()
        return None if n == 0 else decode_scalar(t, r.take(n), info)
    if t in CHAR_TYPES or t in BINARY_TYPES:
        if info["size"] == 0xFFFF:          # (max) types travel as partially length-prefixed data
            total = r.u64()
            if total == 0xFFFFFFFFFFFFFFFF:
                return None
            raw = bytearray()
            while True:
                n = r.u32()
                if n == 0:
                    break
                raw += r.take(n)
            return decode_bytes(t, bytes(raw), info)
        n = r.u16()
        return None if n == 0xFFFF else decode_bytes(t, r.take(n), info)
    if t in LONG_TYPES:
        n = r.u32()
        return None if n == 0xFFFFFFFF else decode_bytes(t, r.take(n), info)
    raise ProtocolError("unsupported parameter type 0x%02X" % t)


def decode_bytes(t, raw, info):
    if t in UNICODE_TYPES:
        return raw.decode("utf-16-le")
    if t in CHAR_TYPES or t == 0x23:
        return raw.decode(collation_codec(info.get("collation")), errors="replace")
    return bytes(raw)


def decode_scalar(t, raw, info):
    if t in (0x30, 0x32, 0x34, 0x38, 0x7F, 0x26, 0x68):
        return int.from_bytes(raw, "little", signed=(t != 0x30 and len(raw) > 1))
    if t in (0x3B, 0x3E, 0x6D):
        return struct.unpack("<f" if len(raw) == 4 else "<d", raw)[0]
    if t in (0x6A, 0x6C):
        sign = 1 if raw[0] else -1
        return decimal.Decimal(sign * int.from_bytes(raw[1:], "little")).scaleb(-info["scale"])
    if t == 0x24:
        return str(uuid.UUID(bytes_le=bytes(raw)))
    return bytes(raw)  # money and date/time values stay raw: the warehouse statements use none


def parse_sql_batch(payload, tds_version):
    r = Reader(payload)
    skip_all_headers(r, tds_version)
    return payload[r.pos:].decode("utf-16-le")


def parse_transaction_request(payload, tds_version):
    """Returns the TM request type: 5 begin, 7 commit, 8 rollback, 9 save, 0 DTC address."""
    r = Reader(payload)
    skip_all_headers(r, tds_version)
    return r.u16()


# ----------------------------------------------------------------------------- tokens

def utf16(s):
    return s.encode("utf-16-le")


def b_varchar(s):
    data = utf16(s)
    if len(data) // 2 > 255:
        raise ValueError("B_VARCHAR too long")
    return bytes([len(data) // 2]) + data


def us_varchar(s):
    data = utf16(s)
    return struct.pack("<H", len(data) // 2) + data


def token(tok, body):
    return bytes([tok]) + struct.pack("<H", len(body)) + body


def envchange(kind, new, old):
    return token(0xE3, bytes([kind]) + b_varchar(new) + b_varchar(old))


def envchange_bytes(kind, new, old):
    return token(0xE3, bytes([kind, len(new)]) + new + bytes([len(old)]) + old)


def message(tok, number, state, severity, text, server, proc, line, tds_version):
    body = struct.pack("<IBB", number, state, severity) + us_varchar(text) + b_varchar(server) \
        + b_varchar(proc)
    body += struct.pack("<I", line) if tds_version >= TDS72 else struct.pack("<H", line)
    return token(tok, body)


def error(number, state, severity, text, server, tds_version, proc="", line=1):
    return message(0xAA, number, state, severity, text, server, proc, line, tds_version)


def info(number, state, severity, text, server, tds_version, proc="", line=1):
    return message(0xAB, number, state, severity, text, server, proc, line, tds_version)


def loginack(tds_version):
    major, minor, build = SERVER_VERSION
    body = bytes([1]) + struct.pack(">I", tds_version) + b_varchar("Microsoft SQL Server") \
        + struct.pack(">BBH", major, minor, build)
    return token(0xAD, body)


def done(status, curcmd, rowcount, tds_version, tok=0xFD):
    if tds_version >= TDS72:
        return bytes([tok]) + struct.pack("<HHQ", status, curcmd, rowcount)
    return bytes([tok]) + struct.pack("<HHI", status, curcmd, rowcount)


def return_status(value):
    return b"\x79" + struct.pack("<i", value)


class Column:
    """A result column: nvarchar(4000) or int, both nullable."""

    def __init__(self, name, kind="nvarchar"):
        self.name = name
        self.kind = kind

    def metadata(self, tds_version):
        user_type = struct.pack("<I", 0) if tds_version >= TDS72 else struct.pack("<H", 0)
        flags = struct.pack("<H", 0x0001)  # nullable
        if self.kind == "int":
            tinfo = bytes([0x26, 4])
        else:
            tinfo = bytes([0xE7]) + struct.pack("<H", 8000) + COLLATION_CHINESE_PRC_CI_AS
        return user_type + flags + tinfo + b_varchar(self.name)

    def value(self, v):
        if self.kind == "int":
            return b"\x00" if v is None else b"\x04" + struct.pack("<i", int(v))
        if v is None:
            return b"\xFF\xFF"
        data = utf16(str(v))
        return struct.pack("<H", len(data)) + data


def result_set(columns, rows, tds_version):
    out = bytearray(b"\x81" + struct.pack("<H", len(columns)))
    for c in columns:
        out += c.metadata(tds_version)
    for row in rows:
        out += b"\xD1"
        for c, v in zip(columns, row):
            out += c.value(v)
    return bytes(out)


def return_value_int(ordinal, name, value, tds_version):
    """RETURNVALUE of an int output parameter (the handle of sp_prepare/sp_prepexec)."""
    user_type = struct.pack("<I", 0) if tds_version >= TDS72 else struct.pack("<H", 0)
    body = struct.pack("<H", ordinal) + b_varchar(name) + b"\x01" + user_type \
        + struct.pack("<H", 0x0001) + bytes([0x26, 4, 4]) + struct.pack("<i", value)
    return b"\xAC" + body
