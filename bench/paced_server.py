"""A small FTP server for the waiting rows of `./run bench`: it answers
like a slow or distant server does. Any user and password log in; PWD is
answered after --reply-delay seconds; RETR of any name sends --size bytes
at --rate bytes per second (in 64 KiB pieces, each at its time); a session
nobody talks to stays idle. One thread per connection.

  python3 paced_server.py --port PORT [--reply-delay 2] [--size 20000000] [--rate 10000000]

Prints "ready" once it listens.
"""
import argparse
import socket
import threading
import time

PIECE = 64 * 1024


def serve(conn, a, block):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = conn.makefile("rb")
    passive = None

    def reply(text):
        conn.sendall((text + "\r\n").encode())

    def data_connection():
        nonlocal passive
        if passive is None:
            return None
        passive.settimeout(10)
        try:
            data, _ = passive.accept()
        finally:
            passive.close()
            passive = None
        return data

    reply("220 paced server ready")
    for raw in reader:
        line = raw.decode("latin-1").rstrip("\r\n")
        verb, _, arg = line.partition(" ")
        verb = verb.upper()
        if verb == "USER":
            reply("331 password please")
        elif verb == "PASS":
            reply("230 logged in")
        elif verb == "SYST":
            reply("215 UNIX Type: L8")
        elif verb == "FEAT":
            reply("211-Features:\r\n SIZE\r\n EPSV\r\n PASV\r\n211 End")
        elif verb in ("TYPE", "MODE", "STRU", "OPTS", "CLNT", "NOOP"):
            reply("200 ok")
        elif verb == "PWD":
            time.sleep(a.reply_delay)
            reply('257 "/" is the current directory')
        elif verb == "CWD":
            reply("250 ok")
        elif verb == "MLST":
            name = arg.strip() or "/"
            kind = "dir" if name in ("/", ".") else "file"
            reply("250-Listing %s\r\n type=%s;size=%d; %s\r\n250 End" % (name, kind, a.size, name))
        elif verb == "SIZE":
            reply("213 %d" % a.size)
        elif verb == "REST":
            reply("350 ok" if arg.strip() == "0" else "502 no restarts here")
        elif verb in ("PASV", "EPSV"):
            if passive:
                passive.close()
            passive = socket.socket()
            passive.bind(("127.0.0.1", 0))
            passive.listen(1)
            port = passive.getsockname()[1]
            if verb == "PASV":
                reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
            else:
                reply("229 Entering Extended Passive Mode (|||%d|)" % port)
        elif verb in ("LIST", "NLST", "MLSD"):
            reply("150 here it comes")
            data = data_connection()
            if data:
                data.close()
            reply("226 done")
        elif verb == "RETR":
            reply("150 sending %d bytes" % a.size)
            data = data_connection()
            if data is None:
                reply("425 no data connection")
                continue
            started = time.monotonic()
            sent = 0
            try:
                while sent < a.size:
                    due = started + sent / a.rate
                    now = time.monotonic()
                    if due > now:
                        time.sleep(due - now)
                    piece = block[:min(PIECE, a.size - sent)]
                    data.sendall(piece)
                    sent += len(piece)
                data.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            data.close()
            reply("226 sent" if sent == a.size else "426 broken")
        elif verb == "QUIT":
            reply("221 bye")
            break
        else:
            reply("502 not here")
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--reply-delay", type=float, default=2.0)
    parser.add_argument("--size", type=int, default=20 * 1000 * 1000)
    parser.add_argument("--rate", type=float, default=10e6)
    a = parser.parse_args()
    # The file is this one block again and again: the receivers compare
    # their copy with the same pattern.
    block = bytes(range(256)) * (PIECE // 256)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", a.port))
    listener.listen(128)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, a, block), daemon=True).start()


if __name__ == "__main__":
    main()
