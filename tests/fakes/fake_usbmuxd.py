#!/usr/bin/env python3
"""A usbmuxd for tests: the daemon's socket protocol, answered from a scenario file.

    fake_usbmuxd.py --socket PATH --scenario FILE.json --record FILE.jsonl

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
"""

import argparse
import base64
import json
import os
import plistlib
import random
import socket
import socketserver
import struct
import sys
import threading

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


def wait_for_close(sock):
    # Holds the connection open, answering nothing, until the client gives up.
    sock.settimeout(30)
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
    reply = {"DeviceList": scenario.get("devices", [])}
    send_plist(sock, tag, reply, plistlib.FMT_BINARY if fault == "binary" else plistlib.FMT_XML)
    return True


def on_connect(sock, conn, tag, request):
    port = request.get("PortNumber")
    device_id = request.get("DeviceID")
    if scenario.get("list_fault") == "random":
        if send_random(sock, tag, "connect", "usbmux"):
            serve_lockdown(sock, conn, device_id)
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


MESSAGES = {"ListDevices": on_list_devices, "Connect": on_connect}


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


def main():
    global scenario, record_file
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    record_file = open(args.record, "a", encoding="utf-8")
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = Server(args.socket, Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
