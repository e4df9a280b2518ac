"""A TURN client over UDP or TCP that authenticates like the product's
computers, UDP echo peers and listeners that only count: the traffic ends of
the soak tests, the Windows stress test and bench/port_range.py. The
defaults are the addresses of layout.py."""

import os
import select
import socket
import struct
import threading
import time

from . import wire as w
from .checks import check
from .layout import CLIENT_IP, PEER_IP, PORT, REALM, RELAY_IP, SECRET

IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def wait_readable(sock, timeout):
    """True when sock has something to read within timeout seconds (poll, so
    any descriptor number works)."""
    p = select.poll()
    p.register(sock, select.POLLIN)
    return bool(p.poll(max(0, int(timeout * 1000))))


class Timeout(Exception):
    pass


class TurnClient:
    """A TURN client over UDP or TCP that authenticates like the product's
    computers: challenge, then time-limited credentials, nonce reused until a
    438 brings a new one."""

    def __init__(self, transport="udp", local_ip=CLIENT_IP, server=(RELAY_IP, PORT), secret=SECRET,
                 valid_for=3600, user="soak", timeout=2.0, credentials=None):
        """credentials: a (username, password) pair made elsewhere, in place
        of those derived here from the secret."""
        self.transport = transport
        self.server = server
        self.timeout = timeout
        self.secret = secret
        self.user, _ = w.credentials(secret, REALM, valid_for, user)
        self.given_password = None
        if credentials is not None:
            self.user, self.given_password = credentials
        self.realm = None
        self.nonce = None
        self.key = None
        self.pending = []  # data that arrived while waiting for an answer
        self.buf = b""
        if transport == "udp":
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind((local_ip, 0))
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # The port is chosen by connect(), which may take one left in
            # TIME_WAIT by an earlier client; bind() alone would not.
            self.sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            self.sock.bind((local_ip, 0))
            self.sock.settimeout(timeout)
            self.sock.connect(server)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def close(self):
        self.sock.close()

    def send(self, raw):
        if self.transport == "udp":
            self.sock.sendto(raw, self.server)
        else:
            self.sock.sendall(raw)

    def _frame(self):
        b = self.buf
        if len(b) >= 4 and 0x40 <= b[0] <= 0x7F:
            n = 4 + struct.unpack("!H", b[2:4])[0]
            n += -n % 4
        elif len(b) >= 20:
            n = 20 + struct.unpack("!H", b[2:4])[0]
        else:
            return None
        if len(b) < n:
            return None
        self.buf = b[n:]
        return b[:n]

    def recv_raw(self, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            if self.transport == "tcp":
                f = self._frame()
                if f is not None:
                    return f
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout()
            if not wait_readable(self.sock, left):
                raise Timeout()
            if self.transport == "udp":
                data, _ = self.sock.recvfrom(65536)
                return data
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("relay closed the connection")
            self.buf += data

    def transact(self, raw, tid, timeout=None):
        """Sends raw and waits for the answer with this transaction ID."""
        self.send(raw)
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            data = self.recv_raw(max(0.0, deadline - time.monotonic()))
            m = w.parse(data) if not (0x40 <= data[0] <= 0x7F) else None
            if m is not None and m.tid == tid and m.cls in (w.SUCCESS, w.ERROR):
                return m
            self.pending.append(data)

    def request(self, method, attrs=(), retries=2):
        """An authenticated request; returns the answer (success or error)."""
        for _ in range(retries + 1):
            tid = os.urandom(12)
            if self.nonce is None:
                m = self.transact(w.build(method, w.REQUEST, list(attrs), tid=tid), tid)
            else:
                a = list(attrs) + w.auth_attrs(self.user, self.realm, self.nonce)
                m = self.transact(w.build(method, w.REQUEST, a, tid=tid, key=self.key), tid)
            if m.cls == w.ERROR and m.error_code() in (401, 438) and m.get(w.NONCE) is not None:
                self.nonce = m.get(w.NONCE).decode()
                self.realm = m.get(w.REALM).decode()
                pw = self.given_password if self.given_password is not None else w.password(self.secret, self.user)
                self.key = w.long_term_key(self.user, self.realm, pw)
                continue
            return m
        return m

    def allocate(self, lifetime=None):
        attrs = [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")]
        if lifetime is not None:
            attrs.append((w.LIFETIME, struct.pack("!I", lifetime)))
        m = self.request(w.ALLOCATE, attrs)
        check(m.cls == w.SUCCESS, "allocate failed with %s" % m.error_code())
        check(m.integrity_ok(self.key), "allocate success without valid integrity")
        ip, port = w.decode_xor_address(m.get(w.XOR_RELAYED_ADDRESS), m.tid)
        self.relayed = (socket.inet_ntoa(ip), port)
        return self.relayed

    def refresh(self, lifetime):
        return self.request(w.REFRESH, [(w.LIFETIME, struct.pack("!I", lifetime))])

    def permission(self, *peers):
        """peers: raw 4- or 16-byte addresses."""
        tid = os.urandom(12)
        attrs = [(w.XOR_PEER_ADDRESS, w.xor_address(ip, 0, tid)) for ip in peers]
        return self._with_tid(w.CREATE_PERMISSION, attrs, tid)

    def bind(self, number, ip, port):
        tid = os.urandom(12)
        attrs = [(w.CHANNEL_NUMBER, struct.pack("!HH", number, 0)), (w.XOR_PEER_ADDRESS, w.xor_address(ip, port, tid))]
        return self._with_tid(w.CHANNEL_BIND, attrs, tid)

    def _with_tid(self, method, attrs, tid):
        # XOR-PEER-ADDRESS of IPv6 depends on the transaction ID, so a retry
        # after a 438 keeps it.
        m = None
        for _ in range(3):
            a = list(attrs) + (w.auth_attrs(self.user, self.realm, self.nonce) if self.nonce else [])
            m = self.transact(w.build(method, w.REQUEST, a, tid=tid, key=self.key if self.nonce else None), tid)
            if m.cls == w.ERROR and m.error_code() == 438 and m.get(w.NONCE) is not None:
                self.nonce = m.get(w.NONCE).decode()
                continue
            return m
        return m

    def indication(self, ip, port, data):
        tid = os.urandom(12)
        self.send(w.build(w.SEND, w.INDICATION, [(w.XOR_PEER_ADDRESS, w.xor_address(ip, port, tid)),
                                                 (w.DATA_ATTR, data)], tid=tid))

    def channel(self, number, data):
        self.send(w.channel_data(number, data, padded=self.transport == "tcp"))

    def recv_data(self, timeout=None):
        """The next data from a peer: ("channel", number, data) or ("indication", (ip, port), data)."""
        while True:
            raw = self.pending.pop(0) if self.pending else self.recv_raw(timeout)
            if 0x40 <= raw[0] <= 0x7F:
                number, length = struct.unpack("!HH", raw[:4])
                return "channel", number, raw[4:4 + length]
            m = w.parse(raw)
            if m is not None and m.method == w.DATA and m.cls == w.INDICATION:
                ip, port = w.decode_xor_address(m.get(w.XOR_PEER_ADDRESS), m.tid)
                return "indication", (socket.inet_ntoa(ip) if len(ip) == 4 else ip, port), m.get(w.DATA_ATTR)


class EchoPeer:
    """A UDP peer that sends every datagram back and counts what it got."""

    def __init__(self, ip=PEER_IP, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((ip, port))
        self.addr = self.sock.getsockname()
        self.received = 0
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(0.2)
        while not self.stopped:
            try:
                data, src = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received += 1
            try:
                self.sock.sendto(data, src)
            except OSError:
                pass

    def close(self):
        self.stopped = True
        self.thread.join()
        self.sock.close()


class Listener:
    """A UDP socket that only counts what reaches it (a peer that must hear nothing)."""

    def __init__(self, family, addr):
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind(addr)
        self.sock.setblocking(False)
        self.addr = self.sock.getsockname()

    def count(self):
        n = 0
        while True:
            try:
                self.sock.recvfrom(65536)
                n += 1
            except BlockingIOError:
                return n

    def sendto(self, data, addr):
        self.sock.sendto(data, addr)
