"""The Python ftplib side of `./run bench`: the same commands as zebbench,
with the same "section=SECONDS" line for the part after the login and
before the goodbye, and "section_cpu=SECONDS", the process's CPU time over
that part; "session=SECONDS" and "session_cpu=SECONDS" are the same from
just before the FTP object is made to just after the goodbye: the whole session
without the interpreter's start and the imports.

  python3 ftplib_client.py [--active] [--block N] [--zeb32] PORT USER PASS COMMAND ARGS...

Commands: login | get REMOTE LOCAL | put LOCAL REMOTE | noop N | pwd |
mget N PREFIX DIR | mput N PREFIX DIR REMOTEDIR. Without --block,
retrbinary and storbinary use their own default block size. With --zeb32
the same script runs on zeb32's module of the same interface (zeb32.ftplib:
the library's blocking calls through ctypes).
"""
import argparse
import ftplib
import os
import resource
import sys
import time


def process_cpu():
    use = resource.getrusage(resource.RUSAGE_SELF)
    return use.ru_utime + use.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--active", action="store_true")
    parser.add_argument("--block", type=int, default=0)
    parser.add_argument("--zeb32", action="store_true")
    parser.add_argument("port", type=int)
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("command")
    parser.add_argument("args", nargs="*")
    a = parser.parse_args()
    block = {"blocksize": a.block} if a.block else {}
    global ftplib
    if a.zeb32:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings", "python"))
        from zeb32 import ftplib

    # The session's clock starts before the FTP object is made: zeb32.ftplib
    # loads and attaches the library there, which is the library's cost.
    session_started, session_cpu = time.monotonic(), process_cpu()
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", a.port)
    ftp.login(a.user, a.password)
    ftp.set_pasv(not a.active)
    started, cpu = time.monotonic(), process_cpu()
    total = -1
    if a.command == "login":
        pass
    elif a.command == "get":
        remote, local = a.args
        with open(local, "wb") as out:
            ftp.retrbinary("RETR " + remote, out.write, **block)
        total = os.path.getsize(local)
    elif a.command == "put":
        local, remote = a.args
        with open(local, "rb") as source:
            ftp.storbinary("STOR " + remote, source, **block)
        total = os.path.getsize(local)
    elif a.command == "noop":
        for _ in range(int(a.args[0])):
            ftp.voidcmd("NOOP")
    elif a.command == "pwd":
        ftp.pwd()
    elif a.command == "mget":
        count, prefix, directory = int(a.args[0]), a.args[1], a.args[2]
        total = 0
        for i in range(count):
            name = "%s%04d.dat" % (prefix, i)
            path = os.path.join(directory, os.path.basename(name))
            with open(path, "wb") as out:
                ftp.retrbinary("RETR " + name, out.write, **block)
            total += os.path.getsize(path)
    elif a.command == "mput":
        count, prefix, directory, remote_dir = int(a.args[0]), a.args[1], a.args[2], a.args[3]
        total = 0
        for i in range(count):
            name = "%s%04d.dat" % (prefix, i)
            path = os.path.join(directory, name)
            with open(path, "rb") as source:
                ftp.storbinary("STOR %s/%s" % (remote_dir, name), source, **block)
            total += os.path.getsize(path)
    else:
        sys.exit("ftplib_client: unknown command " + a.command)
    section, section_cpu = time.monotonic() - started, process_cpu() - cpu
    print("section=%.6f" % section)
    print("section_cpu=%.6f" % section_cpu)
    if total >= 0:
        print("bytes=%d" % total)
    ftp.quit()
    print("session=%.6f" % (time.monotonic() - session_started))
    print("session_cpu=%.6f" % (process_cpu() - session_cpu))


if __name__ == "__main__":
    main()
