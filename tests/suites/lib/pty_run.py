#!/usr/bin/python3
"""Runs a command under a pseudo-terminal, as a person at a terminal would.

    pty_run.py [--expect TEXT --send LINE]... [--timeout S] [--columns N] -- COMMAND...

Standard input, output and error of COMMAND are the terminal. Each --expect
waits until TEXT has appeared in the output and then types LINE (with a
newline), so that a prompt is answered only once it is there and typed text
is never echoed before the program could turn echo off. Everything the
terminal showed is written to standard output; the exit code is COMMAND's.
--columns sets the terminal's width (the kernel's default is 0, which
programs take for 80).
"""
import fcntl
import os
import pty
import select
import struct
import sys
import termios
import time


def main():
    args = sys.argv[1:]
    script, timeout, columns = [], 120.0, 0
    while args and args[0] != "--":
        if args[0] == "--expect":
            script.append((args[1].encode(), args[3].encode() + b"\n"))
            assert args[2] == "--send", "--expect TEXT --send LINE"
            args = args[4:]
        elif args[0] == "--columns":
            columns = int(args[1])
            args = args[2:]
        elif args[0] == "--timeout":
            timeout = float(args[1])
            args = args[2:]
        else:
            sys.exit("pty_run.py: unknown option " + args[0])
    command = args[1:]
    pid, fd = pty.fork()
    if pid == 0:
        if columns:
            # Set in the child before the command starts, so that its first
            # look at the width already sees it.
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        os.execvp(command[0], command)
    output = b""
    deadline = time.monotonic() + timeout
    while True:
        if script and script[0][0] in output:
            os.write(fd, script.pop(0)[1])
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, 9)
            sys.stdout.buffer.write(output + b"\n[pty_run: timed out]\n")
            sys.exit(124)
        ready, _, _ = select.select([fd], [], [], min(left, 0.5))
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal is gone: the command has ended
                chunk = b""
            if not chunk:
                break
            output += chunk
    _, status = os.waitpid(pid, 0)
    sys.stdout.buffer.write(output)
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
