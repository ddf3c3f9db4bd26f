#!/usr/bin/python3
"""A throwaway FTP server on 127.0.0.1 for the demonstration and the tests.

pyftpdlib from Debian (python3-pyftpdlib), one user with a password, an
optional anonymous login, and a root directory. The password is read from the
environment (ZEB_FTPD_PASSWORD), never from the command line, where every
user of the machine could read it in the process list.

The server stops by itself: after --lifetime seconds, when the process that
started it is gone, or on SIGTERM / SIGINT, whichever comes first. It writes
the port it listens on into --port-file once it accepts connections.
"""
import argparse
import logging
import os
import signal
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="directory the users see as /")
    parser.add_argument("--user", default="zeb", help="user name (password in ZEB_FTPD_PASSWORD)")
    parser.add_argument("--anonymous", action="store_true",
                        help="also allow anonymous logins, read-only, on the same root")
    parser.add_argument("--port", type=int, default=0, help="port; 0 picks a free one")
    parser.add_argument("--port-file", required=True, help="where to write the port")
    parser.add_argument("--lifetime", type=float, default=600, help="seconds until the server stops")
    parser.add_argument("--rate", type=int, default=0,
                        help="bytes per second each data connection moves at most (0: no limit)")
    parser.add_argument("--max-sessions", type=int, default=0,
                        help="sessions at once from one address; more are refused with 421 (0: no limit)")
    parser.add_argument("--no-mlsd", action="store_true",
                        help="LIST only: FEAT names no MLST, and MLSD and MLST are unknown commands")
    parser.add_argument("--drop-on-mdtm", action="store_true",
                        help="a session that has listed nothing yet closes its connection at its first MDTM")
    parser.add_argument("--drop-first-at-mdtm", type=int, default=0, metavar="N",
                        help="the first session to list closes its connection at its N-th MDTM (LIST only, as --no-mlsd)")
    args = parser.parse_args()

    password = os.environ.get("ZEB_FTPD_PASSWORD")
    if not password:
        sys.exit("ftpd.py: set ZEB_FTPD_PASSWORD")

    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, args.root, perm="elradfmwMT")
    if args.anonymous:
        authorizer.add_anonymous(args.root, perm="elr")
    handler = FTPHandler
    if args.drop_first_at_mdtm:
        args.no_mlsd = True
    if args.no_mlsd or args.drop_on_mdtm:
        handler = type("TestHandler", (FTPHandler,), {})
    if args.no_mlsd:
        handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in ("MLSD", "MLST")}
    if args.drop_on_mdtm:
        def ftp_LIST(self, path):
            self.listed = True
            return FTPHandler.ftp_LIST(self, path)

        def ftp_MDTM(self, path):
            if not getattr(self, "listed", False):
                self.close()
                return None
            return FTPHandler.ftp_MDTM(self, path)
        handler.ftp_LIST, handler.ftp_MDTM = ftp_LIST, ftp_MDTM
    if args.drop_first_at_mdtm:
        first = []

        def ftp_LIST(self, path):
            if not first:
                first.append(self)
            return FTPHandler.ftp_LIST(self, path)

        def ftp_MDTM(self, path):
            if first and first[0] is self:
                self.mdtms = getattr(self, "mdtms", 0) + 1
                if self.mdtms >= args.drop_first_at_mdtm:
                    self.close()
                    return None
            return FTPHandler.ftp_MDTM(self, path)
        handler.ftp_LIST, handler.ftp_MDTM = ftp_LIST, ftp_MDTM
    handler.authorizer = authorizer
    handler.banner = "zeb32 throwaway test server ready."
    if args.rate > 0:
        # Slow enough to cut a transfer in the middle on purpose.
        dtp = ThrottledDTPHandler
        dtp.read_limit = dtp.write_limit = args.rate
        handler.dtp_handler = dtp
        handler.use_sendfile = False  # sendfile would bypass the limit
    server = FTPServer(("127.0.0.1", args.port), handler)
    if args.max_sessions > 0:
        server.max_cons_per_ip = args.max_sessions

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    port = server.socket.getsockname()[1]
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write("%d\n" % port)
    os.replace(temporary, args.port_file)  # the reader never sees half a number

    parent = os.getppid()
    deadline = time.monotonic() + args.lifetime
    try:
        while not stopping and time.monotonic() < deadline and os.getppid() == parent:
            server.serve_forever(timeout=0.5, blocking=False, handle_exit=False)
    finally:
        server.close_all()


if __name__ == "__main__":
    main()
