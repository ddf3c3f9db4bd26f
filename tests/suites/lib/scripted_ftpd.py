#!/usr/bin/python3
"""A small FTP server on 127.0.0.1 that misbehaves on purpose, for the
zebftp suite: what no real server does on request.

    scripted_ftpd.py PORTFILE LIFETIME

Any user and password log in. Passive mode only. The files it serves:
  short.bin    the 150 reply announces 1000 bytes, 500 arrive, then 226
  small.bin    1000 bytes, announced and sent in full (byte i is i % 251)
  huge.bin     listed with 3000000000 bytes, sends small.bin's without announcing
  slow.bin     100 bytes every 0.1 s, for a minute; not in listings
  ../up.txt, ..\\..\\win.txt, a name with an ESC sequence: in LIST and NLST,
               RETR sends 4 bytes
  denied.bin, badname.bin, busy.bin: RETR is refused with 530, 553, 451
PWD answers with a directory name that holds an ESC sequence; the command
SITE ESC answers 200 with one, SITE BUSY 450. It stops after LIFETIME seconds or when the
process that started it is gone."""
import os
import socket
import sys
import threading
import time

ESC_NAME = "red\x1b[31mname.txt"
SMALL = bytes(i % 251 for i in range(1000))
UNLISTED = ("slow.bin",)  # RETR only: a listing does not show it
HUGE = 3000000000  # the size huge.bin has in listings
REFUSALS = {"denied.bin": "530 not allowed for you", "badname.bin": "553 name not allowed",
            "busy.bin": "451 try again later"}
FILES = {"short.bin": (SMALL[:500], 1000), "small.bin": (SMALL, 1000), "huge.bin": (SMALL, None),
         "slow.bin": (SMALL, None),
         "../up.txt": (b"up!\n", 4), "..\\..\\win.txt": (b"win\n", 4), ESC_NAME: (b"esc\n", 4)}


def serve(conn):
    f = conn.makefile("rb")
    send = lambda line: conn.sendall(line.encode("latin-1") + b"\r\n")
    send("220 scripted server ready")
    listener = None
    try:
        for raw in f:
            line = raw.decode("latin-1").rstrip("\r\n")
            verb, _, arg = line.partition(" ")
            verb = verb.upper()
            if verb == "USER":
                send("331 password please")
            elif verb == "PASS":
                send("230 logged in")
            elif verb in ("TYPE", "MODE", "STRU", "NOOP"):
                send("200 ok")
            elif verb == "PWD":
                send('257 "/\x1b[2Jcleared" is the directory')
            elif verb == "CWD":
                send("250 ok" if arg in ("", "/", ".") else "550 not a directory")
            elif verb == "SITE" and arg.upper() == "ESC":
                send("200 look \x1b]0;title\x07 here")
            elif verb == "SITE" and arg.upper() == "BUSY":
                send("450 busy now")
            elif verb == "PASV":
                listener = socket.socket()
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                port = listener.getsockname()[1]
                send("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
            elif verb in ("LIST", "NLST", "RETR"):
                if listener is None:
                    send("425 use PASV first")
                    continue
                if verb == "RETR" and arg in REFUSALS:
                    send(REFUSALS[arg])
                    continue
                if verb == "RETR" and arg not in FILES:
                    send("550 no such file")
                    continue
                if verb == "RETR":
                    data, announced = FILES[arg]
                    if announced is None:
                        send("150 Opening BINARY mode data connection for %s." % arg)
                    else:
                        send("150 Opening BINARY mode data connection for %s (%d bytes)." % (arg, announced))
                else:
                    names = [arg] if arg in FILES else sorted(n for n in FILES if n not in UNLISTED)
                    if verb == "LIST":
                        names = ["-rw-r--r--    1 ftp      ftp          %4d Jan 01 12:00 %s"
                                 % (FILES[n][1] or HUGE, n) for n in names]
                    data = ("\r\n".join(names) + "\r\n").encode("latin-1")
                    send("150 Here comes the listing.")
                d, _ = listener.accept()
                if verb == "RETR" and arg == "slow.bin":
                    for _ in range(600):  # a minute of 100 bytes every 0.1 s
                        d.sendall(data[:100])
                        time.sleep(0.1)
                d.sendall(data)
                d.close()
                listener.close()
                listener = None
                send("226 done")
            elif verb == "QUIT":
                send("221 bye")
                break
            else:
                send("502 not here")
    except OSError:
        pass
    conn.close()


def main():
    port_file, lifetime = sys.argv[1], float(sys.argv[2])
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    server.settimeout(0.5)
    with open(port_file + ".tmp", "w") as out:
        out.write("%d\n" % server.getsockname()[1])
    os.replace(port_file + ".tmp", port_file)
    parent, deadline = os.getppid(), time.monotonic() + lifetime
    while time.monotonic() < deadline and os.getppid() == parent:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
