"""The aioftp server as a test server, in implicit TLS: TLS from the first
byte on the control and the data connections, one user with full rights on
one root. It answers PBSZ and PROT before the login with 503, as it answers
every command but USER and PASS then.

Run by start.sh as the run's unprivileged account:
    python3 aioftpd.py PORT ROOT USER CERTFILE
ZEB_SERVE_HOST is the address to listen on, 127.0.0.1 unless given.
The password comes in ZEB_SERVE_PASS, so that it never shows in a process
listing. The passive ports are the system's (ephemeral, above the ports the
library listens on in active mode).
"""

import asyncio
import os
import ssl
import sys

import aioftp


def main():
    port, root, user, certfile = sys.argv[1:5]
    host = os.environ.pop("ZEB_SERVE_HOST", "") or "127.0.0.1"
    password = os.environ.pop("ZEB_SERVE_PASS")

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certfile)
    users = [aioftp.User(user, password, base_path=root,
                         permissions=[aioftp.Permission("/", readable=True, writable=True)])]
    server = aioftp.Server(users, ssl=context)

    async def serve():
        await server.run(host, int(port))

    asyncio.run(serve())


if __name__ == "__main__":
    main()
