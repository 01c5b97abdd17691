#!/usr/bin/env python3
"""A syslog socket that writes every message it receives, one per line, to a file.

    syslog_sink.py SOCKET_PATH LOG_FILE

Serves the SFTP fixture: sshd's chrooted SFTP subsystem logs through the socket
"dev/log" inside its chroot, and the tests read what it asked of the server.
"""
import os
import re
import socket
import sys

path, log = sys.argv[1], sys.argv[2]
if os.path.exists(path):
    os.unlink(path)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
# The subsystem runs as the test user: it must be allowed to send.
os.chmod(path, 0o666)
# "<PRI>" then the message as syslog(3) formats it.
priority = re.compile(rb"^<\d+>")
with open(log, "ab", buffering=0) as out:
    while True:
        data = sock.recv(65536)
        out.write(priority.sub(b"", data).rstrip(b"\n") + b"\n")
