"""STUN/TURN on the wire for the Python tests and tools: a small encoder and
decoder, time-limited credentials, MESSAGE-INTEGRITY and the relay's nonce
format. Hand-written so that the tests can also build what no client would."""

import base64
import hashlib
import hmac
import os
import struct
import time
import zlib

COOKIE = 0x2112A442

# Methods
BINDING, ALLOCATE, REFRESH, SEND, DATA, CREATE_PERMISSION, CHANNEL_BIND = 1, 3, 4, 6, 7, 8, 9
# Classes
REQUEST, INDICATION, SUCCESS, ERROR = 0, 1, 2, 3
# Attributes
USERNAME, MESSAGE_INTEGRITY, ERROR_CODE, CHANNEL_NUMBER, LIFETIME = 0x0006, 0x0008, 0x0009, 0x000C, 0x000D
XOR_PEER_ADDRESS, DATA_ATTR, REALM, NONCE, XOR_RELAYED_ADDRESS = 0x0012, 0x0013, 0x0014, 0x0015, 0x0016
EVEN_PORT, REQUESTED_TRANSPORT, DONT_FRAGMENT, XOR_MAPPED_ADDRESS = 0x0018, 0x0019, 0x001A, 0x0020
RESERVATION_TOKEN, SOFTWARE, FINGERPRINT = 0x0022, 0x8022, 0x8028
REQUESTED_ADDRESS_FAMILY = 0x0017


def message_type(method, cls):
    return ((method & 0xF80) << 2) | ((method & 0x070) << 1) | (method & 0x00F) | \
        ((cls & 2) << 7) | ((cls & 1) << 4)


def split_type(t):
    method = (t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2)
    cls = ((t & 0x0100) >> 7) | ((t & 0x0010) >> 4)
    return method, cls


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def attr(t, value):
    return struct.pack("!HH", t, len(value)) + pad4(value)


def xor_address(ip, port, tid):
    """XOR-*-ADDRESS value; ip as 4 or 16 raw bytes."""
    xport = port ^ (COOKIE >> 16)
    if len(ip) == 4:
        x = bytes(a ^ b for a, b in zip(ip, struct.pack("!I", COOKIE)))
        return struct.pack("!BBH", 0, 1, xport) + x
    mask = struct.pack("!I", COOKIE) + tid
    x = bytes(a ^ b for a, b in zip(ip, mask))
    return struct.pack("!BBH", 0, 2, xport) + x


def decode_xor_address(value, tid):
    family, xport = value[1], struct.unpack("!H", value[2:4])[0]
    port = xport ^ (COOKIE >> 16)
    if family == 1:
        ip = bytes(a ^ b for a, b in zip(value[4:8], struct.pack("!I", COOKIE)))
    else:
        ip = bytes(a ^ b for a, b in zip(value[4:20], struct.pack("!I", COOKIE) + tid))
    return ip, port


def ip4(text):
    return bytes(int(x) for x in text.split("."))


def mapped(text):
    return b"\0" * 10 + b"\xff\xff" + ip4(text)


def build(method, cls, attrs=(), tid=None, key=None, fingerprint=False):
    """attrs: (type, value) pairs in order; key adds MESSAGE-INTEGRITY last."""
    tid = tid if tid is not None else os.urandom(12)
    body = b"".join(attr(t, v) for t, v in attrs)
    if key is not None:
        head = struct.pack("!HHI", message_type(method, cls), len(body) + 24, COOKIE) + tid
        mac = hmac.new(key, head + body, hashlib.sha1).digest()
        body += attr(MESSAGE_INTEGRITY, mac)
    if fingerprint:
        head = struct.pack("!HHI", message_type(method, cls), len(body) + 8, COOKIE) + tid
        crc = (zlib.crc32(head + body) ^ 0x5354554E) & 0xFFFFFFFF
        body += attr(FINGERPRINT, struct.pack("!I", crc))
    return struct.pack("!HHI", message_type(method, cls), len(body), COOKIE) + tid + body


class Message:
    def __init__(self, raw):
        if len(raw) < 20:
            raise ValueError("short")
        t, length, cookie = struct.unpack("!HHI", raw[:8])
        if cookie != COOKIE or t & 0xC000 or 20 + length > len(raw):
            raise ValueError("not STUN")
        self.raw = raw[:20 + length]
        self.method, self.cls = split_type(t)
        self.tid = raw[8:20]
        self.attrs = []
        at = 20
        while at + 4 <= len(self.raw):
            at_type, at_len = struct.unpack("!HH", self.raw[at:at + 4])
            self.attrs.append((at_type, self.raw[at + 4:at + 4 + at_len], at))
            at += 4 + at_len + (-at_len % 4)

    def get(self, t):
        for at_type, v, _ in self.attrs:
            if at_type == t:
                return v
        return None

    def types(self):
        return [t for t, _, _ in self.attrs]

    def error_code(self):
        v = self.get(ERROR_CODE)
        return None if v is None else (v[2] & 7) * 100 + v[3]

    def integrity_ok(self, key):
        for at_type, v, off in self.attrs:
            if at_type == MESSAGE_INTEGRITY:
                head = bytearray(self.raw[:off])
                struct.pack_into("!H", head, 2, off + 24 - 20)
                return hmac.compare_digest(hmac.new(key, bytes(head), hashlib.sha1).digest(), v)
        return False


def parse(raw):
    try:
        return Message(raw)
    except (ValueError, struct.error, IndexError):
        return None


def channel_data(number, data, padded=True):
    b = struct.pack("!HH", number, len(data)) + data
    return pad4(b) if padded else b


def username(expiry, user="soak"):
    return "%d:%s" % (expiry, user)


def password(secret, user):
    return base64.b64encode(hmac.new(secret.encode(), user.encode(), hashlib.sha1).digest()).decode()


def long_term_key(user, realm, pw):
    return hashlib.md5(("%s:%s:%s" % (user, realm, pw)).encode()).digest()


def credentials(secret, realm, valid_for=3600, user="soak", now=None):
    """(username, key) valid for valid_for seconds from now."""
    u = username(int(now if now is not None else time.time()) + valid_for, user)
    return u, long_term_key(u, realm, password(secret, u))


def nonce(nonce_key, ms, ip, port, transport="udp"):
    """The relay's nonce for a client at ip:port (4 bytes, or 16 of a plain
    IPv6 address) over "udp" or "tcp": 8-byte big-endian milliseconds and
    HMAC-SHA256 of them followed by the transport's protocol number, the
    address length, the address and the port, in hex."""
    t = struct.pack("!Q", ms)
    scope = bytes([6 if transport == "tcp" else 17, len(ip)]) + bytes(ip) + struct.pack("!H", port)
    return (t + hmac.new(nonce_key, t + scope, hashlib.sha256).digest()).hex()


def auth_attrs(user, realm, nonce_text):
    return [(USERNAME, user.encode()), (REALM, realm.encode()), (NONCE, nonce_text.encode())]
