"""A scripted FTPS server for the tests: implicit TLS, and no PBSZ or PROT
before the login, which it answers with 530 there. Any user logs in with
the password given. After the login PBSZ and PROT are taken, except from
the user "strict", who gets 503 for them then too. PASV, LIST and the rest
are not served: the tests look at the login alone.

Run by start.sh as the run's unprivileged account:
    python3 login_first_ftpd.py PORT CERTFILE
The password comes in ZEB_SERVE_PASS. It serves until it is stopped.
"""

import os
import socket
import ssl
import sys
import threading


def serve(conn, password):
    send = lambda line: conn.sendall(line.encode("latin-1") + b"\r\n")
    user, logged_in = "", False
    f = conn.makefile("rb")
    send("220 login-first FTPS ready")
    for raw in f:
        verb, _, arg = raw.decode("latin-1").rstrip("\r\n").partition(" ")
        verb = verb.upper()
        if verb == "USER":
            user, logged_in = arg, False
            send("331 Password required")
        elif verb == "PASS":
            logged_in = arg == password
            send("230 Logged in" if logged_in else "530 Login incorrect")
        elif verb in ("PBSZ", "PROT"):
            if not logged_in:
                send("530 Please login with USER and PASS")
            elif user == "strict":
                send("503 Bad sequence of commands")
            else:
                send("200 PBSZ=0" if verb == "PBSZ" else "200 Protection level set")
        elif verb == "QUIT":
            send("221 Goodbye")
            break
        elif verb == "NOOP":
            send("200 NOOP ok")
        else:
            send("502 Not implemented")


def session(conn, context, password):
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            serve(tls, password)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    port, certfile = int(sys.argv[1]), sys.argv[2]
    password = os.environ.pop("ZEB_SERVE_PASS")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certfile)
    listener = socket.create_server(("127.0.0.1", port))
    while True:
        conn, _ = listener.accept()
        conn.settimeout(30)
        threading.Thread(target=session, args=(conn, context, password), daemon=True).start()


if __name__ == "__main__":
    main()
