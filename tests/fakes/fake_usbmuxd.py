#!/usr/bin/env python3
"""A usbmuxd for tests: the daemon's socket protocol, answered from a scenario file.

    fake_usbmuxd.py --socket PATH --scenario FILE.json --record FILE.jsonl
                    [--control PATH] [--tls]

Prints "ready" once the socket exists and serves until it is killed. Every request
is appended to the record as one JSON line: the usbmux header fields and the plist,
and each lockdown frame with its length prefix.

Scenario keys (all optional):
  "devices"     the "DeviceList" sent for ListDevices, as given (any JSON value
                inside, so malformed elements can be sent)
  "list_fault"  how ListDevices is answered instead: "length16", "length2p24",
                "binary", "not_dict", "close" (at once, nothing read), "hang",
                "random" (a seeded random reply, see "seed")
  "lockdown"    per DeviceID (as a string): {"values": {...}} answers GetValue with
                them; {"refuse": true} answers Connect with Number 3; {"length": N}
                sends only the length prefix N; {"close_after_connect": true} closes
                right after the Connect reply; {"nested": [width, levels]} answers
                GetValue with a binary list whose "Value" holds `levels` arrays, each
                referring `width` times to the next (width 1: a list nested that deep).
                An unknown DeviceID gets Number 2.
  "seed"        the seed of "random"

Messages are handled from MESSAGES, keyed by MessageType; a Connect reaches the
device service in SERVICES keyed by PortNumber. Another port gets Number 3, as the
real daemon answers.

Phones (with --control): a Unix socket taking JSON lines, each answered by one JSON
line ({"ok": true, ...} or {"error": text}):
  {"op": "attach", "udid": U, "link": "USB"|"Network", ...phone settings}
        announces the link on every Listen connection; a Network link gets a random
        127/8 address serving lockdown on TCP 62078 and the file service there
  {"op": "detach", "udid": U, "link": L, "close": bool}
        announces the loss; "close" also cuts every connection of that link
  {"op": "phone", "udid": U, ...phone settings}
  {"op": "fail", "udid": U, "after": K, "status": N, "close": bool, "answer": A}
        the K-th file-service operation from now answers status N (or cuts the
        connection), or answers falsely by A: "long" (file data one byte longer than
        asked), "number" (the right answer under the next packet number), "magic" (a
        wrong magic), "this_over_entire" (this length past the entire length),
        "this_short" (this length under the header), "huge" (data of an entire length
        near 2^62, of which only the header is sent)
  {"op": "close", "what": "listen"|"afc", "udid": U}
        cuts the Listen connections, or the phone's file-service connections
Phone settings: "name"; "values" ({domain: {key: value}}, "" the global domain);
"trusted" (true: a pair record in the muxer and its HostID known to the phone;
false: neither); "forget" (the phone forgets this computer, the record stays);
"pair" ("accept", "pending" or "denied"); "set_error" (the Error SetValue answers);
"service_error" (the Error StartService answers); "root" (the folder the file
service serves); "short_read" (most bytes per read); "latency" (seconds per file
operation); "hold_reads" (N: the file reads after the phone's N-th are taken and
never answered, until the connection ends); "lockdown_fault" ({"request": R, ...}:
lockdown answers the request R falsely, by "nested": [width, levels] as the
scenario's, or by "length": N, only the length prefix N, then silence until the
client closes); "endless" ({phone path:
"zero"|"none"}: the file's information gives its size as 0 or not at all, and its
reads never end); "ios" (the ProductVersion given: from "11" ValidatePair is answered
as an unknown request, before "7" a session starts only on a connection that passed
ValidatePair, before "10" TLS is 1.0 only; none: an old phone that gives no version
and validates as asked); "tls_min" ("1.2" or "1.3": TLS below is refused);
"session_error" (the Error StartSession answers); "pair_resets" (the USB connection
drops right after a Pair is accepted, as a phone resetting its link).
Lockdown answers QueryType with "com.apple.mobile.lockdown".
With --tls, lockdown sessions and the file service are encrypted (EnableSessionSSL and
EnableServiceSSL true) with a certificate made at start; the client's is not checked.
Each handshake is recorded as {"kind": "tls", "what": "lockdown"|"afc", "version": V}
or, refused, with "refused" instead of "version".
"""

import argparse
import base64
import json
import os
import plistlib
import random
import shutil
import signal
import socket
import socketserver
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import warnings

LOCKDOWN_PORT = 32498  # 62078 in network byte order, read little-endian

scenario = {}
record_lock = threading.Lock()
record_file = None
counter_lock = threading.Lock()
counters = {"conn": 0, "random": 0}


def next_count(name):
    with counter_lock:
        counters[name] += 1
        return counters[name]


def jsonable(value):
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [jsonable(v) for v in value]
    if isinstance(value, bytes):
        return {"$data": base64.b64encode(value).decode()}
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def type_names(value):
    # JSON cannot tell 3 from 3.0: the record names each top-level value's type.
    if not isinstance(value, dict):
        return None
    return {str(k): type(v).__name__ for k, v in value.items()}


def record(entry):
    with record_lock:
        record_file.write(json.dumps(entry) + "\n")
        record_file.flush()


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def wait_for_close(sock, timeout=30):
    # Holds the connection open, answering nothing, until the client gives up or the
    # connection is cut (None: however long that takes).
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def send_plist(sock, tag, value, fmt=plistlib.FMT_XML):
    payload = plistlib.dumps(value, fmt=fmt)
    sock.sendall(struct.pack("<IIII", 16 + len(payload), 1, 8, tag) + payload)


def result(sock, tag, number):
    send_plist(sock, tag, {"MessageType": "Result", "Number": number})


# ---- random replies ----

def random_scalar(rng):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.randrange(-(2**63), 2**63)
    if kind == 1:
        return rng.randrange(0, 8)
    if kind == 2:
        return rng.choice([0.0, -1.5, 3.0, 1e300, float("inf"), float("nan")])
    if kind == 3:
        return rng.choice(["USB", "Network", "usb", "", "phone-" + str(rng.randrange(4)), "\u00e9\u2019"])
    if kind == 4:
        return rng.random() < 0.5
    if kind == 5:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(8)))
    return None


def random_value(rng, depth):
    roll = rng.randrange(10)
    if depth > 0 and roll < 3:
        return {random_key(rng): random_value(rng, depth - 1) for _ in range(rng.randrange(5))}
    if depth > 0 and roll < 5:
        return [random_value(rng, depth - 1) for _ in range(rng.randrange(5))]
    value = random_scalar(rng)
    return "x" if value is None else value


def random_key(rng):
    return rng.choice(["DeviceID", "Properties", "SerialNumber", "ConnectionType", "DeviceList", "Value",
                       "Number", "DeviceName", "k" + str(rng.randrange(10))])


def random_device(rng):
    device = {}
    if rng.random() < 0.9:
        device["DeviceID"] = rng.choice([rng.randrange(1, 5), random_scalar(rng) or 1])
    if rng.random() < 0.9:
        props = {}
        for key in ["SerialNumber", "ConnectionType", "DeviceID"]:
            if rng.random() < 0.7:
                props[key] = rng.choice(["phone-" + str(rng.randrange(3)), "USB", "Network",
                                         rng.randrange(1, 5), random_value(rng, 1) or 0])
        device["Properties"] = props if rng.random() < 0.9 else random_value(rng, 1)
    return device


def random_plist(rng, top):
    if top == "list":
        items = [random_device(rng) if rng.random() < 0.8 else random_value(rng, 2) for _ in range(rng.randrange(4))]
        return {"DeviceList": items if rng.random() < 0.9 else random_value(rng, 2)}
    if top == "connect":
        return {"MessageType": "Result", "Number": rng.choice([0, 0, 0, 3, 1.0, "0", 0.0])}
    return {"Value": random_value(rng, 2) if rng.random() < 0.3 else {
        "DeviceName": random_scalar(rng) or "n", "ProductType": "iPhone1,1", "ProductVersion": random_value(rng, 1)}}


def random_bytes(rng, top):
    """A payload: a plist, binary or XML, whole or mangled."""
    value = random_plist(rng, top)
    fmt = plistlib.FMT_BINARY if rng.random() < 0.4 else plistlib.FMT_XML
    try:
        payload = plistlib.dumps(value, fmt=fmt)
    except (OverflowError, TypeError, ValueError):
        payload = plistlib.dumps({"DeviceList": []})
    roll = rng.random()
    if roll < 0.15:
        payload = payload[: rng.randrange(len(payload) + 1)]
    elif roll < 0.3 and payload:
        mangled = bytearray(payload)
        for _ in range(rng.randrange(1, 6)):
            mangled[rng.randrange(len(mangled))] = rng.randrange(256)
        payload = bytes(mangled)
    elif roll < 0.35:
        payload = bytes(rng.randrange(256) for _ in range(rng.randrange(64)))
    return payload


def send_random(sock, tag, top, framing):
    """One random reply. Answers whether its frame went out whole: after any other the
    connection must close, so that the client never waits for bytes that will not come."""
    rng = random.Random(scenario.get("seed", 0) * 1000003 + next_count("random"))
    payload = random_bytes(rng, top)
    whole = rng.random() >= 0.1
    if framing == "usbmux":
        length = 16 + len(payload) if whole else rng.choice([0, 1, 15, 16, 17, 2**24 - 1, 2**24, 2**32 - 1])
        data = struct.pack("<IIII", length, 1, 8, tag) + payload
    else:
        length = len(payload) if whole else rng.choice([0, 1, 2**20 - 1, 2**20, 2**32 - 1])
        data = struct.pack(">I", length) + payload
    if rng.random() < 0.1:
        data = data[: rng.randrange(len(data) + 1)]
        whole = False
    sock.sendall(data)
    return whole


# ---- hostile replies ----

def nested_binary_plist(width, levels):
    """{"Value": a0} where a(i) refers `width` times to a(i+1) and the last is empty,
    written by hand: plistlib recurses per level and shares nothing."""
    count = levels + 2  # the dict, its key, the arrays
    ref_size = 1 if count < 2**8 else 2 if count < 2**16 else 3
    objects = [b"\xd1" + (1).to_bytes(ref_size, "big") + (2).to_bytes(ref_size, "big"), b"\x55Value"]
    for level in range(levels):
        if level == levels - 1:
            objects.append(b"\xa0")
            continue
        head = bytes([0xA0 | width]) if width < 15 else bytes([0xAF, 0x12]) + width.to_bytes(4, "big")
        objects.append(head + (level + 3).to_bytes(ref_size, "big") * width)
    offsets, at = [], 8
    for obj in objects:
        offsets.append(at)
        at += len(obj)
    offset_size = 1 if at < 2**8 else 2 if at < 2**16 else 3
    table = b"".join(o.to_bytes(offset_size, "big") for o in offsets)
    trailer = bytes(6) + bytes([offset_size, ref_size]) + struct.pack(">QQQ", count, 0, at)
    return b"bplist00" + b"".join(objects) + table + trailer


# ---- device services, by port ----

def lockdown_behaviour(device_id):
    return scenario.get("lockdown", {}).get(str(device_id))


def serve_lockdown(sock, conn, device_id):
    """A lockdown service that answers GetValue from the scenario's values."""
    behaviour = lockdown_behaviour(device_id) or {}
    while True:
        prefix = read_exactly(sock, 4)
        if prefix is None:
            return
        (length,) = struct.unpack(">I", prefix)
        payload = read_exactly(sock, length) if length < 2**20 else None
        if payload is None:
            return
        try:
            request = plistlib.loads(payload)
        except Exception:  # a request we cannot read is recorded as such
            request = None
        record({"conn": conn, "kind": "lockdown", "length": length, "plist": jsonable(request),
                "types": type_names(request)})
        if scenario.get("list_fault") == "random":
            send_random(sock, 0, "lockdown", "lockdown")
            return
        if "length" in behaviour:
            sock.sendall(struct.pack(">I", behaviour["length"]))
            return
        if "nested" in behaviour:
            width, levels = behaviour["nested"]
            data = nested_binary_plist(width, levels)
            sock.sendall(struct.pack(">I", len(data)) + data)
            continue
        if isinstance(request, dict) and request.get("Request") == "GetValue":
            reply = {"Request": "GetValue", "Value": behaviour.get("values", {})}
        else:
            reply = {"Request": request.get("Request") if isinstance(request, dict) else None,
                     "Error": "InvalidRequest"}
        data = plistlib.dumps(reply)
        sock.sendall(struct.pack(">I", len(data)) + data)


SERVICES = {LOCKDOWN_PORT: serve_lockdown}


# ---- phones, driven through --control ----

AFC_PORT = 49300  # the file service's port, as StartService names it over the muxer
AFC_MUX_PORT = struct.unpack("<H", struct.pack(">H", AFC_PORT))[0]
TCP_LOCKDOWN_PORT = 62078
MAX_FRAME = 1 << 20

phones_lock = threading.RLock()
phones = {}      # udid -> Phone
links = {}       # DeviceID -> Link
listeners = []   # Conn of every Listen connection
tls_files = {}   # "key", "cert", "public": paths made at start
buid = str(uuid.uuid4()).upper()
next_device_id = [1000]


class Conn:
    """A socket, plain or (after start_tls) encrypted, read in exact amounts."""

    def __init__(self, sock, via="muxer"):
        self.sock = sock
        self.via = via  # "muxer" (a Connect) or "tcp" (dialled directly)
        self.buf = b""
        self.tls = None
        self.validated = False  # a ValidatePair this connection passed
        self.send_lock = threading.Lock()

    def _raw(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        return data

    def _flush(self):
        out = self.tls[2].read()
        if out:
            self.sock.sendall(out)

    def _more(self):
        if self.tls is None:
            self.buf += self._raw()
            return
        obj, inc, _ = self.tls
        while True:
            try:
                self.buf += obj.read(65536)
                return
            except ssl.SSLWantReadError:
                self._flush()
                inc.write(self._raw())

    def recv_exact(self, n):
        try:
            while len(self.buf) < n:
                self._more()
        except (EOFError, OSError, ssl.SSLError):
            return None
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def sendall(self, data):
        with self.send_lock:
            if self.tls is None:
                self.sock.sendall(data)
            else:
                self.tls[0].write(data)
                self._flush()

    def start_tls(self, minimum=ssl.TLSVersion.TLSv1, maximum=ssl.TLSVersion.MAXIMUM_SUPPORTED):
        """Encrypts from here on, as the server, speaking the versions from `minimum` to
        `maximum`; answers the version negotiated."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = minimum
            ctx.maximum_version = maximum
        ctx.set_ciphers("ALL:@SECLEVEL=0")
        ctx.load_cert_chain(tls_files["cert"], tls_files["key"])
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(inc, out, server_side=True)
        if self.buf:
            inc.write(self.buf)
            self.buf = b""
        self.tls = (obj, inc, out)
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                inc.write(self._raw())
            except ssl.SSLError:
                self._flush()  # the alert, so that the client learns why
                raise
        self._flush()
        return obj.version()

    def end_tls(self):
        """The client ends encryption with a close_notify and goes on in the clear;
        our own close_notify is never sent (it would land in its next plain read)."""
        obj, inc, _ = self.tls
        self.sock.settimeout(5)
        try:
            while True:
                try:
                    self.buf += obj.read(65536)
                except ssl.SSLWantReadError:
                    inc.write(self._raw())
        except (ssl.SSLZeroReturnError, EOFError, OSError, ssl.SSLError):
            pass
        self.sock.settimeout(None)
        self.buf += inc.read()
        self.tls = None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Phone:
    def __init__(self, udid):
        self.udid = udid
        self.name = "Test iPhone"
        self.values = {"": {}, "com.apple.mobile.wireless_lockdown": {"EnableWifiConnections": False}}
        self.host_ids = set()
        self.pair_record = None
        self.pair = "pending"
        self.set_error = None
        self.service_error = None
        self.root = None
        self.short_read = None
        self.latency = 0.0
        self.hold_reads = None
        self.reads = 0
        self.lockdown_fault = None
        self.ios = None
        self.tls_min = None
        self.session_error = None
        self.pair_resets = False
        self.endless = {}
        self.afc_ops = 0
        self.faults = {}  # operation number -> {"status": N} or {"close": True}
        self.conns = set()  # (link kind, "lockdown" or "afc", Conn)
        self.handles = {}
        self.next_handle = 1


class Link:
    def __init__(self, udid, kind):
        self.udid = udid
        self.kind = kind
        with phones_lock:
            next_device_id[0] += 1
            self.device_id = next_device_id[0]
        self.address = None
        self.servers = []
        self.afc_port = AFC_PORT

    def properties(self):
        props = {"ConnectionType": self.kind, "DeviceID": self.device_id, "SerialNumber": self.udid}
        if self.kind == "USB":
            props.update({"ProductID": 0x12A8, "LocationID": 0x14100000, "ConnectionSpeed": 480000000})
        else:
            # A BSD sockaddr_in: length, family, port, address, padding.
            props["NetworkAddress"] = bytes([16, 2, 0, 0]) + socket.inet_aton(self.address) + bytes(8)
            props["EscapedFullServiceName"] = self.udid + "._apple-mobdev2._tcp.local"
        return props

    def record(self):
        return {"DeviceID": self.device_id, "MessageType": "Attached", "Properties": self.properties()}


def phone_of(udid):
    with phones_lock:
        if udid not in phones:
            phones[udid] = Phone(udid)
        return phones[udid]


def make_tls_files():
    folder = tempfile.mkdtemp(prefix="fake-usbmuxd-")
    key, cert, public = (os.path.join(folder, n) for n in ("key.pem", "cert.pem", "public.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                    "-subj", "/CN=Fake iPhone", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-out", public],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tls_files.update({"dir": folder, "key": key, "cert": cert, "public": public})


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def trusted_record(phone):
    """A pair record as the muxer keeps it, with a HostID the phone knows."""
    host_id = str(uuid.uuid4()).upper()
    phone.host_ids.add(host_id)
    cert, key = read_file(tls_files["cert"]), read_file(tls_files["key"])
    phone.pair_record = plistlib.dumps({
        "HostID": host_id, "SystemBUID": buid, "HostCertificate": cert, "HostPrivateKey": key,
        "RootCertificate": cert, "RootPrivateKey": key, "DeviceCertificate": cert,
        "WiFiMACAddress": "00:11:22:33:44:55"})


def apply_settings(phone, cmd):
    for key in ("name", "pair", "set_error", "service_error", "root", "short_read", "latency", "hold_reads",
                "lockdown_fault", "endless", "ios", "tls_min", "session_error", "pair_resets"):
        if key in cmd:
            setattr(phone, key, cmd[key])
    if cmd.get("ios"):
        phone.values[""]["ProductVersion"] = cmd["ios"]
    for domain, values in cmd.get("values", {}).items():
        phone.values.setdefault(domain, {}).update(values)
    if cmd.get("trusted") is True and phone.pair_record is None:
        trusted_record(phone)
    elif cmd.get("trusted") is False:
        phone.pair_record = None
        phone.host_ids.clear()
    if cmd.get("forget"):
        phone.host_ids.clear()


def announce(message):
    data = plistlib.dumps(message)
    frame = struct.pack("<IIII", 16 + len(data), 1, 8, 0) + data
    with phones_lock:
        targets = list(listeners)
    for c in targets:
        try:
            c.sendall(frame)
        except OSError:
            pass


def serve_tcp(link, port, service):
    class TcpHandler(socketserver.BaseRequestHandler):
        def handle(self):
            service(Conn(self.request, "tcp"), next_count("conn"), link)

    class TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = TcpServer((link.address, port), TcpHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    link.servers.append(server)
    return server.server_address[1]


def cut_connections(phone, kind=None, what=None):
    with phones_lock:
        chosen = [c for (k, w, c) in phone.conns if (kind is None or k == kind) and (what is None or w == what)]
    for c in chosen:
        c.close()


def control_attach(cmd):
    phone = phone_of(cmd["udid"])
    apply_settings(phone, cmd)
    link = Link(cmd["udid"], cmd.get("link", "USB"))
    if link.kind == "Network":
        rng = random.Random()
        for _ in range(20):
            link.address = "127.%d.%d.%d" % (rng.randrange(1, 255), rng.randrange(256), rng.randrange(1, 255))
            try:
                serve_tcp(link, TCP_LOCKDOWN_PORT, serve_phone_lockdown)
                break
            except OSError:
                continue
        link.afc_port = serve_tcp(link, 0, serve_afc)
    with phones_lock:
        links[link.device_id] = link
    announce(link.record())
    return {"device_id": link.device_id, "address": link.address}


def control_detach(cmd):
    with phones_lock:
        found = [l for l in links.values() if l.udid == cmd["udid"] and l.kind == cmd.get("link", "USB")]
        for l in found:
            del links[l.device_id]
    for l in found:
        announce({"MessageType": "Detached", "DeviceID": l.device_id})
        for server in l.servers:
            server.shutdown()
            server.server_close()
        if cmd.get("close"):
            cut_connections(phone_of(l.udid), l.kind)
    return {"detached": len(found)}


def control_phone(cmd):
    apply_settings(phone_of(cmd["udid"]), cmd)
    return {}


def control_fail(cmd):
    phone = phone_of(cmd["udid"])
    with phones_lock:
        phone.faults[phone.afc_ops + cmd.get("after", 1)] = {"status": cmd.get("status", 0),
                                                            "close": cmd.get("close", False),
                                                            "answer": cmd.get("answer")}
    return {}


def control_close(cmd):
    if cmd.get("what") == "listen":
        with phones_lock:
            targets = list(listeners)
        for c in targets:
            c.close()
    else:
        cut_connections(phone_of(cmd["udid"]), what="afc")
    return {}


CONTROLS = {"attach": control_attach, "detach": control_detach, "phone": control_phone, "fail": control_fail,
            "close": control_close}


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            try:
                cmd = json.loads(line)
                reply = {"ok": True}
                reply.update(CONTROLS[cmd["op"]](cmd))
            except Exception as e:  # a bad command is answered, never fatal
                reply = {"error": "%s: %s" % (type(e).__name__, e)}
            self.wfile.write((json.dumps(reply) + "\n").encode())
            self.wfile.flush()


# ---- a phone's lockdown ----

def lockdown_reply(phone, link, request, conn):
    """The reply to one lockdown request and what follows it ("tls", "plain")."""
    name = request.get("Request") if isinstance(request, dict) else None
    reply = {"Request": name}
    after = None
    major = ios_major(phone)
    if name == "QueryType":
        reply["Type"] = "com.apple.mobile.lockdown"
    elif name == "GetValue":
        domain, key = request.get("Domain", ""), request.get("Key")
        if not domain and key == "DevicePublicKey":
            reply["Value"] = read_file(tls_files["public"])
        elif not domain and key == "DeviceName":
            reply["Value"] = phone.name
        elif key is None:
            reply["Value"] = dict(phone.values.get(domain, {}))
            if not domain:
                reply["Value"].setdefault("DeviceName", phone.name)
        elif key in phone.values.get(domain, {}):
            reply["Value"] = phone.values[domain][key]
        else:
            reply["Error"] = "MissingValue"
    elif name == "SetValue":
        if phone.set_error:
            reply["Error"] = phone.set_error
        else:
            phone.values.setdefault(request.get("Domain", ""), {})[request.get("Key")] = request.get("Value")
    elif name == "ValidatePair":
        host_id = request.get("PairRecord", {}).get("HostID")
        if major is not None and major >= 11:
            reply["Error"] = "InvalidService"  # the request is gone
        elif host_id not in phone.host_ids:
            reply["Error"] = "InvalidHostID"
        else:
            conn.validated = True
    elif name == "Pair":
        if link.kind != "USB":
            reply["Error"] = "PairingProhibitedOverThisConnection"
        elif phone.pair == "pending":
            reply["Error"] = "PairingDialogResponsePending"
        elif phone.pair == "denied":
            reply["Error"] = "UserDeniedPairing"
        else:
            phone.host_ids.add(request.get("PairRecord", {}).get("HostID"))
            reply["EscrowBag"] = b"escrow"
            after = "reset" if phone.pair_resets else None
    elif name == "StartSession":
        if phone.session_error:
            reply["Error"] = phone.session_error
        elif request.get("HostID") not in phone.host_ids:
            reply["Error"] = "InvalidHostID"
        elif major is not None and major < 7 and not conn.validated:
            # Before iOS 7 a session needs the pairing validated on its connection first.
            reply["Error"] = "InvalidHostID"
        else:
            reply.update({"SessionID": str(uuid.uuid4()).upper(), "EnableSessionSSL": bool(tls_files.get("on"))})
            after = "tls" if tls_files.get("on") else None
    elif name == "StopSession":
        after = "plain" if conn.tls is not None else None
    elif name == "StartService":
        if phone.service_error:
            reply["Error"] = phone.service_error
        elif request.get("Service") != "com.apple.afc":
            reply["Error"] = "InvalidService"
        else:
            reply.update({"Service": "com.apple.afc", "Port": link.afc_port,
                          "EnableServiceSSL": bool(tls_files.get("on"))})
    elif name == "Goodbye":
        reply["Result"] = "Success"
    else:
        reply["Error"] = "InvalidRequest"
    return reply, after


def ios_major(phone):
    try:
        return int(str(phone.ios).split(".")[0]) if phone.ios else None
    except ValueError:
        return None


def phone_tls(phone, conn, number, link, what):
    """Encrypts a connection as the phone would: TLS 1.0 only before iOS 10, else from
    TLS 1.0 or "tls_min" up. Records the version negotiated, or the refusal."""
    versions = {"1.0": ssl.TLSVersion.TLSv1, "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
    major = ios_major(phone)
    minimum = versions.get(phone.tls_min, ssl.TLSVersion.TLSv1)
    maximum = ssl.TLSVersion.TLSv1 if major is not None and major < 10 else ssl.TLSVersion.MAXIMUM_SUPPORTED
    entry = {"conn": number, "kind": "tls", "what": what, "link": link.kind, "udid": link.udid}
    try:
        entry["version"] = conn.start_tls(minimum, maximum)
    except (ssl.SSLError, EOFError, OSError) as e:
        entry["refused"] = str(e)
        record(entry)
        raise OSError("TLS refused") from e
    record(entry)


def serve_phone_lockdown(conn, number, link):
    phone = phone_of(link.udid)
    entry = (link.kind, "lockdown", conn)
    with phones_lock:
        phone.conns.add(entry)
    try:
        while True:
            prefix = conn.recv_exact(4)
            if prefix is None:
                return
            (length,) = struct.unpack(">I", prefix)
            payload = conn.recv_exact(length) if length < MAX_FRAME else None
            if payload is None:
                return
            try:
                request = plistlib.loads(payload)
            except Exception:
                request = None
            record({"conn": number, "kind": "lockdown", "link": link.kind, "via": conn.via, "udid": link.udid,
                    "length": length,
                    "tls": conn.tls is not None, "plist": jsonable(request), "types": type_names(request)})
            fault = phone.lockdown_fault
            name = request.get("Request") if isinstance(request, dict) else None
            if fault and fault.get("request") == name:
                if "length" in fault:
                    conn.sendall(struct.pack(">I", fault["length"]))
                    while conn.recv_exact(1) is not None:
                        pass
                    return
                data = nested_binary_plist(*fault["nested"])
                conn.sendall(struct.pack(">I", len(data)) + data)
                continue
            with phones_lock:
                reply, after = lockdown_reply(phone, link, request, conn)
            data = plistlib.dumps(reply)
            conn.sendall(struct.pack(">I", len(data)) + data)
            if after == "tls":
                phone_tls(phone, conn, number, link, "lockdown")
            elif after == "plain":
                conn.end_tls()
            elif after == "reset":
                conn.close()
                return
    except (OSError, ssl.SSLError):
        return
    finally:
        with phones_lock:
            phone.conns.discard(entry)


# ---- a phone's file service ----

AFC_MAGIC = b"CFA6LPAA"
AFC_STATUS, AFC_DATA, AFC_READ_DIR, AFC_GET_FILE_INFO = 1, 2, 3, 0x0A
AFC_FILE_OPEN, AFC_FILE_OPEN_RES, AFC_FILE_READ, AFC_FILE_CLOSE = 0x0D, 0x0E, 0x0F, 0x14
AFC_NOT_FOUND, AFC_INVALID_ARG, AFC_NOT_SUPPORTED = 8, 7, 15


def afc_packet(number, operation, params=b"", data=b""):
    this = 40 + len(params)
    return AFC_MAGIC + struct.pack("<QQQQ", this + len(data), this, number, operation) + params + data


def afc_local(phone, params):
    """The local path of a phone path; none when it would leave the phone's folder."""
    # The bytes as sent: a name that is not UTF-8 is found only by its own bytes.
    path = os.fsdecode(params.split(b"\0", 1)[0])
    if phone.root is None:
        return None
    parts = [p for p in path.split("/") if p not in ("", ".")]
    if ".." in parts:
        return None
    return os.path.join(phone.root, *parts)


class EndlessFile:
    """A file whose reads never end."""

    def read(self, size):
        return b"e" * size

    def close(self):
        pass


def afc_path(params):
    return params.split(b"\0", 1)[0].decode("utf-8", "replace")


def afc_file_info(local, endless=None):
    st = os.stat(local)
    kind = "S_IFDIR" if stat.S_ISDIR(st.st_mode) else "S_IFREG"
    keys = [("st_size", st.st_size), ("st_blocks", (st.st_size + 511) // 512), ("st_nlink", st.st_nlink),
            ("st_ifmt", kind), ("st_mtime", st.st_mtime_ns), ("st_birthtime", st.st_mtime_ns)]
    if endless == "zero":
        keys[0] = ("st_size", 0)
    elif endless == "none":
        keys = keys[1:]
    return b"".join(k.encode() + b"\0" + str(v).encode() + b"\0" for k, v in keys)


def afc_answer(phone, operation, params, number):
    if operation == AFC_READ_DIR:
        local = afc_local(phone, params)
        if local is None or not os.path.isdir(local):
            return afc_packet(number, AFC_STATUS, struct.pack("<Q", AFC_NOT_FOUND))
        names = [".", ".."] + sorted(os.listdir(local))
        return afc_packet(number, AFC_DATA, data=b"".join(os.fsencode(n) + b"\0" for n in names))
    if operation == AFC_GET_FILE_INFO:
        local = afc_local(phone, params)
        if local is None or not os.path.exists(local):
            return afc_packet(number, AFC_STATUS, struct.pack("<Q", AFC_NOT_FOUND))
        return afc_packet(number, AFC_DATA, data=afc_file_info(local, phone.endless.get(afc_path(params))))
    if operation == AFC_FILE_OPEN and len(params) > 8:
        local = afc_local(phone, params[8:])
        if local is None or not os.path.isfile(local):
            return afc_packet(number, AFC_STATUS, struct.pack("<Q", AFC_NOT_FOUND))
        with phones_lock:
            handle = phone.next_handle
            phone.next_handle += 1
            phone.handles[handle] = EndlessFile() if afc_path(params[8:]) in phone.endless else open(local, "rb")
        return afc_packet(number, AFC_FILE_OPEN_RES, struct.pack("<Q", handle))
    if operation == AFC_FILE_READ and len(params) >= 16:
        handle, size = struct.unpack("<QQ", params[:16])
        f = phone.handles.get(handle)
        if f is None:
            return afc_packet(number, AFC_STATUS, struct.pack("<Q", AFC_INVALID_ARG))
        if phone.short_read:
            size = min(size, phone.short_read)
        return afc_packet(number, AFC_DATA, data=f.read(min(size, MAX_FRAME)))
    if operation == AFC_FILE_CLOSE and len(params) >= 8:
        (handle,) = struct.unpack("<Q", params[:8])
        with phones_lock:
            f = phone.handles.pop(handle, None)
        if f is not None:
            f.close()
        return afc_packet(number, AFC_STATUS, struct.pack("<Q", 0))
    return afc_packet(number, AFC_STATUS, struct.pack("<Q", AFC_NOT_SUPPORTED))


def afc_false_answer(kind, phone, operation, params, number):
    """A false answer to a request: a wrong header, or data past what was asked."""
    status_body = struct.pack("<Q", 0)
    if kind == "long":
        size = struct.unpack("<Q", params[8:16])[0] if operation == AFC_FILE_READ and len(params) >= 16 else 0
        return afc_packet(number, AFC_DATA, data=b"L" * (min(size, MAX_FRAME) + 1))
    if kind == "number":
        return afc_answer(phone, operation, params, number + 1)
    if kind == "magic":
        return b"CFA6LPAB" + afc_answer(phone, operation, params, number)[8:]
    if kind == "this_over_entire":
        return AFC_MAGIC + struct.pack("<QQQQ", 48, 56, number, AFC_STATUS) + status_body
    if kind == "this_short":
        return AFC_MAGIC + struct.pack("<QQQQ", 48, 8, number, AFC_STATUS) + status_body
    if kind == "huge":
        return AFC_MAGIC + struct.pack("<QQQQ", 1 << 62, 40, number, AFC_DATA)
    raise ValueError("unknown false answer " + str(kind))


def serve_afc(conn, number, link):
    phone = phone_of(link.udid)
    entry = (link.kind, "afc", conn)
    with phones_lock:
        phone.conns.add(entry)
    try:
        if tls_files.get("on"):
            phone_tls(phone, conn, number, link, "afc")
        while True:
            header = conn.recv_exact(40)
            if header is None or header[:8] != AFC_MAGIC:
                return
            entire, this, packet, operation = struct.unpack("<QQQQ", header[8:])
            if not 40 <= this <= entire <= 40 + MAX_FRAME:
                return
            body = conn.recv_exact(entire - 40)
            if body is None:
                return
            params = body[: this - 40]
            with phones_lock:
                phone.afc_ops += 1
                fault = phone.faults.pop(phone.afc_ops, None)
                if operation == AFC_FILE_READ:
                    phone.reads += 1
                held = operation == AFC_FILE_READ and phone.hold_reads is not None and phone.reads > phone.hold_reads
            record({"conn": number, "kind": "afc", "link": link.kind, "udid": link.udid, "op": operation,
                    "path": params.split(b"\0", 1)[0].decode("utf-8", "replace")
                    if operation in (AFC_READ_DIR, AFC_GET_FILE_INFO) else None})
            if held:
                wait_for_close(conn.sock, None)
                return
            if phone.latency:
                time.sleep(phone.latency)
            if fault and fault.get("close"):
                conn.close()
                return
            if fault and fault.get("answer"):
                conn.sendall(afc_false_answer(fault["answer"], phone, operation, params, packet))
                continue
            if fault:
                conn.sendall(afc_packet(packet, AFC_STATUS, struct.pack("<Q", fault["status"])))
                continue
            conn.sendall(afc_answer(phone, operation, params, packet))
    except (OSError, ssl.SSLError):
        return
    finally:
        with phones_lock:
            phone.conns.discard(entry)


PHONE_SERVICES = {LOCKDOWN_PORT: serve_phone_lockdown, AFC_MUX_PORT: serve_afc}


# ---- usbmux messages, by MessageType; each answers True to keep reading ----

def on_list_devices(sock, conn, tag, request):
    fault = scenario.get("list_fault")
    if fault == "hang":
        wait_for_close(sock)
        return False
    if fault == "random":
        send_random(sock, tag, "list", "usbmux")
        return False
    if fault == "length16":
        sock.sendall(struct.pack("<IIII", 16, 1, 8, tag))
        return False
    if fault == "length2p24":
        sock.sendall(struct.pack("<IIII", 2**24, 1, 8, tag) + b"<?xml")
        return False
    if fault == "not_dict":
        send_plist(sock, tag, ["DeviceList"])
        return True
    with phones_lock:
        attached = [l.record() for l in links.values()]
    reply = {"DeviceList": scenario.get("devices", []) + attached}
    send_plist(sock, tag, reply, plistlib.FMT_BINARY if fault == "binary" else plistlib.FMT_XML)
    return True


def on_connect(sock, conn, tag, request):
    port = request.get("PortNumber")
    device_id = request.get("DeviceID")
    if scenario.get("list_fault") == "random":
        if send_random(sock, tag, "connect", "usbmux"):
            serve_lockdown(sock, conn, device_id)
        return False
    with phones_lock:
        link = links.get(device_id) if isinstance(device_id, int) else None
    if link is not None:
        phone_service = PHONE_SERVICES.get(port)
        if phone_service is None:
            result(sock, tag, 3)
            return False
        result(sock, tag, 0)
        phone_service(Conn(sock), conn, link)
        return False
    service = SERVICES.get(port)
    if service is None:
        result(sock, tag, 3)
        return False
    behaviour = lockdown_behaviour(device_id)
    if behaviour is None:
        result(sock, tag, 2)
        return False
    if behaviour.get("refuse"):
        result(sock, tag, 3)
        return False
    result(sock, tag, 0)
    if behaviour.get("close_after_connect"):
        return False
    service(sock, conn, device_id)
    return False


def on_listen(sock, conn, tag, request):
    """Announces every link, then each one that comes or goes, until either end closes."""
    c = Conn(sock)
    with phones_lock:
        ok = plistlib.dumps({"MessageType": "Result", "Number": 0})
        c.sendall(struct.pack("<IIII", 16 + len(ok), 1, 8, tag) + ok)
        for l in links.values():
            data = plistlib.dumps(l.record())
            c.sendall(struct.pack("<IIII", 16 + len(data), 1, 8, 0) + data)
        listeners.append(c)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass
    finally:
        with phones_lock:
            listeners.remove(c)
    return False


def on_read_buid(sock, conn, tag, request):
    send_plist(sock, tag, {"BUID": buid})
    return True


def on_read_pair_record(sock, conn, tag, request):
    with phones_lock:
        phone = phones.get(request.get("PairRecordID"))
        data = phone.pair_record if phone else None
    if data is None:
        result(sock, tag, 2)
    else:
        send_plist(sock, tag, {"PairRecordData": data})
    return True


def on_save_pair_record(sock, conn, tag, request):
    """Keeps the record and tells every Listen connection the phone is paired now."""
    udid, data = request.get("PairRecordID"), request.get("PairRecordData")
    if not isinstance(udid, str) or not isinstance(data, bytes):
        result(sock, tag, 22)
        return True
    with phones_lock:
        phone_of(udid).pair_record = data
        paired = [l.device_id for l in links.values() if l.udid == udid]
    result(sock, tag, 0)
    for device_id in paired:
        announce({"MessageType": "Paired", "DeviceID": device_id})
    return True


def on_delete_pair_record(sock, conn, tag, request):
    with phones_lock:
        phone = phones.get(request.get("PairRecordID"))
        if phone:
            phone.pair_record = None
    result(sock, tag, 0)
    return True


MESSAGES = {"ListDevices": on_list_devices, "Connect": on_connect, "Listen": on_listen, "ReadBUID": on_read_buid,
            "ReadPairRecord": on_read_pair_record, "SavePairRecord": on_save_pair_record,
            "DeletePairRecord": on_delete_pair_record}


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        conn = next_count("conn")
        if scenario.get("list_fault") == "close":
            return
        while True:
            header = read_exactly(sock, 16)
            if header is None:
                return
            length, version, message_type, tag = struct.unpack("<IIII", header)
            payload = read_exactly(sock, length - 16) if 16 <= length < 2**24 else None
            try:
                request = plistlib.loads(payload) if payload else None
                fmt = "binary" if payload.startswith(b"bplist") else "xml"
            except Exception:
                request, fmt = None, None
            record({"conn": conn, "kind": "usbmux", "length": length, "version": version,
                    "type": message_type, "tag": tag, "format": fmt, "plist": jsonable(request),
                    "types": type_names(request)})
            if not isinstance(request, dict):
                return
            handler = MESSAGES.get(request.get("MessageType"))
            if handler is None:
                result(sock, tag, 1)
                continue
            try:
                if not handler(sock, conn, tag, request):
                    return
            except OSError:
                return


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class ControlServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    global scenario, record_file
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--control")
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    record_file = open(args.record, "a", encoding="utf-8")
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    # Ended by SIGTERM: the folder of its key and certificate goes with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if args.control:
        make_tls_files()
        tls_files["on"] = args.tls
        if os.path.exists(args.control):
            os.unlink(args.control)
        control = ControlServer(args.control, ControlHandler)
        threading.Thread(target=control.serve_forever, daemon=True).start()
    server = Server(args.socket, Handler)
    print("ready", flush=True)
    try:
        server.serve_forever()
    finally:
        if "dir" in tls_files:
            shutil.rmtree(tls_files["dir"], ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
