"""pyftpdlib servers for the FTP destination's tests (see pyftpdlib.sh).

Run by Debian's /usr/bin/python3: --state DIR --server NAME:PORT ..., where NAME
is plain, tls, other or bulk.
"""
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import ActiveDTP, DTPHandler, FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

STALL_AFTER = 1 << 20


class Behaviour:
    """Control-connection behaviour chosen by the user name, and the command log."""

    command_log = None

    def pre_process_command(self, line, cmd, arg):
        if self.command_log is not None:
            shown = "PASS ******" if cmd == "PASS" else line
            self.command_log.write("%s %s\n" % (self.username or "-", shown))
            self.command_log.flush()
        return super().pre_process_command(line, cmd, arg)

    def ftp_PWD(self, line):
        if self.username == "nopwd":
            self.respond("550 PWD is refused here.")
            return
        return super().ftp_PWD(line)

    def ftp_APPE(self, file):
        if self.username == "noappe":
            self.respond("550 APPE is refused here.")
            return
        return super().ftp_APPE(file)


class Stalling:
    """Data-connection behaviour: stalls stores of the user "stall"."""

    def handle_read_event(self):
        super().handle_read_event()
        if (self.receive and not self._closed and self.cmd_channel.username == "stall"
                and self.tot_bytes_received >= STALL_AFTER):
            self.modify_ioloop_events(0)  # never read again

    def readable(self):
        # Debian's 1.5.7 closes a TLS data connection whose handshake comes before
        # the transfer command, as libcurl 7.88 does it; later releases wait.
        if getattr(self, "_ssl_accepting", False):
            return True
        return super().readable()


class HandingOverActiveDTP(ActiveDTP):
    """Debian's 1.5.7 keeps an active-mode connector that has handed its socket to
    the data handler open, and closes it on the client's next PORT/EPRT: by then its
    fd number may belong to another session's data connection, which is dropped from
    the loop and hangs. Once the socket is handed over, the connector is done."""

    def handle_connect(self):
        super().handle_connect()
        self._closed = True


class PlainDTP(Stalling, DTPHandler):
    pass


class TlsDTP(Stalling, TLS_DTPHandler):
    pass


def handler_for(name, state, authorizer):
    certs = os.path.join(state, "certs")
    # A refused login is answered at once, not after pyftpdlib's 3 s delay.
    attrs = {"authorizer": authorizer, "banner": "murnavelle test server ready.", "auth_failed_timeout": 0.1,
             "active_dtp": HandingOverActiveDTP}
    if name in ("plain", "tls"):
        attrs["command_log"] = open(os.path.join(state, name + ".log"), "a", encoding="utf-8")
    if name == "plain" or name == "bulk":
        attrs["dtp_handler"] = PlainDTP
        return type(name + "Handler", (Behaviour, FTPHandler), attrs)
    cert = "server" if name == "tls" else "other"
    attrs.update(dtp_handler=TlsDTP, certfile=os.path.join(certs, cert + ".pem"),
                 keyfile=os.path.join(certs, cert + ".key"))
    return type(name + "Handler", (Behaviour, TLS_FTPHandler), attrs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--server", action="append", default=[])
    args = parser.parse_args()
    logging.basicConfig(level=logging.WARNING)
    with open(os.path.join(args.state, "password"), encoding="utf-8") as f:
        password = f.read().strip()
    root = os.path.join(args.state, "root")
    authorizer = DummyAuthorizer()
    for user in ("murnavelle", "nopwd", "noappe", "stall"):
        authorizer.add_user(user, password, root, perm="elradfmwMT")
    # "guarded" has a home of its own (the others' listings stay as they are) with the
    # folder "Closed" in it, which it may enter but the server never lists for it.
    guarded = os.path.join(args.state, "guarded")
    os.makedirs(os.path.join(guarded, "Closed"), exist_ok=True)
    authorizer.add_user("guarded", password, guarded, perm="elr")
    authorizer.override_perm("guarded", os.path.join(guarded, "Closed"), "e", recursive=True)
    servers = []
    for entry in args.server:
        name, port = entry.split(":")
        server = FTPServer(("127.0.0.1", int(port)), handler_for(name, args.state, authorizer))
        server.max_cons = 0
        servers.append(server)
    IOLoop.instance().loop()


if __name__ == "__main__":
    main()
