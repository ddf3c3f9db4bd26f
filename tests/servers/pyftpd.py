"""pyftpdlib as a test server: one user with full rights on one root.

Run by start.sh as the run's unprivileged account:
    python3 pyftpd.py PORT ROOT USER PASSIVE_LOW PASSIVE_HIGH [CERTFILE]
With CERTFILE it serves FTPS only (AUTH TLS, TLS required on the control
and the data connections).
ZEB_SERVE_HOST is the address to listen on, 127.0.0.1 unless given (::1 for
IPv6).
The password comes in ZEB_SERVE_PASS, so that it never shows in a process
listing.
"""

import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port, root, user, low, high = sys.argv[1:6]
    host = os.environ.pop("ZEB_SERVE_HOST", "") or "127.0.0.1"
    password = os.environ.pop("ZEB_SERVE_PASS")

    authorizer = DummyAuthorizer()
    # every right: list, change directory, read, append, delete, rename,
    # make directory, write, chmod, set modification time
    authorizer.add_user(user, password, root, perm="elradfmwMT")

    certfile = sys.argv[6] if len(sys.argv) > 6 else None
    if certfile:
        from pyftpdlib.handlers import TLS_FTPHandler

        class Handler(TLS_FTPHandler):
            pass

        Handler.certfile = certfile
        Handler.tls_control_required = True
        Handler.tls_data_required = True
    else:

        class Handler(FTPHandler):
            pass

    Handler.authorizer = authorizer
    Handler.passive_ports = range(int(low), int(high) + 1)
    # A wrong password is answered at once; the default three seconds would
    # only slow the tests that try one.
    Handler.auth_failed_timeout = 0

    server = FTPServer((host, int(port)), Handler)
    # The load tests open every channel at once; no per-address limit.
    server.max_cons = 256
    server.max_cons_per_ip = 0
    server.serve_forever()


if __name__ == "__main__":
    main()
