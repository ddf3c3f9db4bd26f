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
  cut.bin      10000 bytes (byte i is i % 251): a RETR from the start sends
               5000 of them and then drops both connections, as a server that
               dies; after REST the rest arrives in full
  paced.bin    20000 bytes of the same kind, 1000 every 0.1 s
Directories (CWD, PWD, LIST in them and of them, RETR of their files):
  loop/        lists itself as a subdirectory "loop" (a link to "."): its
               PWD stays "/loop", as a server that resolves links says
  wide/        lists "x" and "y", each of which is wide/ again, deeper every
               time (PWD says so): a tree without end; and w.txt
  names/       names that are hard to keep: 300 characters, "cr\rname",
               " leading-blank", and plain.txt; each RETR sends 4 bytes
REST n makes the next RETR start at byte n. PWD at the top answers with a
directory name that holds an ESC sequence (a CWD to it goes to the top); the
command SITE ESC answers 200 with one, SITE BUSY 450. It stops after LIFETIME
seconds or when the process that started it is gone."""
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
PATTERN = lambda n: bytes(i % 251 for i in range(n))
FILES = {"short.bin": (SMALL[:500], 1000), "small.bin": (SMALL, 1000), "huge.bin": (SMALL, None),
         "slow.bin": (SMALL, None), "cut.bin": (PATTERN(10000), 10000), "paced.bin": (PATTERN(20000), 20000),
         "../up.txt": (b"up!\n", 4), "..\\..\\win.txt": (b"win\n", 4), ESC_NAME: (b"esc\n", 4)}


TOP_PWD = "/\x1b[2Jcleared"
HARD_NAMES = ["n" * 300, "cr\rname", " leading-blank", "plain.txt"]


def resolve(cwd, arg):
    """The directory a CWD argument names from cwd, or None."""
    if arg in ("", "."):
        return cwd
    if arg == TOP_PWD:
        return "/"
    parts = [] if arg.startswith("/") else [p for p in cwd.split("/") if p]
    for p in arg.split("/"):
        if p in ("", "."):
            continue
        if p == "..":
            parts = parts[:-1]
        elif parts == ["loop"] and p == "loop":
            continue  # loop/loop is loop itself
        else:
            parts.append(p)
    if not parts:
        return "/"
    if parts in (["loop"], ["names"]) or (parts[0] == "wide" and all(q in ("x", "y") for q in parts[1:])):
        return "/" + "/".join(parts)
    return None


def entries(directory):
    """(is_dir, name, size) of a directory's listing."""
    if directory == "/":
        files = [(False, n, FILES[n][1] or HUGE) for n in sorted(FILES) if n not in UNLISTED]
        return files + [(True, "loop", 0), (True, "names", 0), (True, "wide", 0)]
    if directory == "/loop":
        return [(True, "loop", 0), (False, "f.txt", 4)]
    if directory == "/names":
        return [(False, n, 4) for n in HARD_NAMES]
    return [(True, "x", 0), (True, "y", 0), (False, "w.txt", 4)]


def serve(conn):
    f = conn.makefile("rb")
    send = lambda line: conn.sendall(line.encode("latin-1") + b"\r\n")
    send("220 scripted server ready")
    listener = None
    cwd, rest = "/", 0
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
                send('257 "%s" is the directory' % (TOP_PWD if cwd == "/" else cwd))
            elif verb == "CWD":
                target = resolve(cwd, arg)
                if target is None:
                    send("550 not a directory")
                else:
                    cwd = target
                    send("250 ok")
            elif verb == "REST":
                rest = int(arg)
                send("350 restarting at %d" % rest)
            elif verb == "SIZE" and arg in FILES:
                send("213 %d" % len(FILES[arg][0]))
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
                head, _, base = arg.rpartition("/")
                place = resolve(cwd, head) if head else cwd
                virtual = place not in (None, "/") and any(not e[0] and e[1] == base for e in entries(place))
                if verb == "RETR" and arg not in FILES and not virtual:
                    send("550 no such file")
                    continue
                if verb == "RETR":
                    data, announced = FILES[arg] if arg in FILES else (b"abc\n", 4)
                    if announced is None:
                        send("150 Opening BINARY mode data connection for %s." % arg)
                    else:
                        send("150 Opening BINARY mode data connection for %s (%d bytes)." % (arg, announced))
                    data, rest = data[rest:], 0
                else:
                    listed = resolve(cwd, arg) if arg and arg not in FILES else None
                    if arg in FILES:
                        rows = [(False, arg, FILES[arg][1] or HUGE)]
                    elif arg and listed is None:
                        send("550 no such directory")
                        continue
                    else:
                        rows = entries(listed or cwd)
                    if verb == "LIST":
                        names = ["%s    1 ftp      ftp          %4d Jan 01 12:00 %s"
                                 % ("drwxr-xr-x" if isdir else "-rw-r--r--", size, n) for isdir, n, size in rows]
                    else:
                        names = [n for isdir, n, size in rows if not isdir]
                    data = ("\r\n".join(names) + "\r\n").encode("latin-1")
                    send("150 Here comes the listing.")
                d, _ = listener.accept()
                if verb == "RETR" and arg == "slow.bin":
                    for _ in range(600):  # a minute of 100 bytes every 0.1 s
                        d.sendall(data[:100])
                        time.sleep(0.1)
                if verb == "RETR" and arg == "cut.bin" and len(data) == 10000:
                    d.sendall(data[:5000])
                    time.sleep(0.2)
                    d.close()
                    break  # the server dies: the control connection goes too
                if verb == "RETR" and arg == "paced.bin":
                    while len(data) > 1000:
                        d.sendall(data[:1000])
                        data = data[1000:]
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
