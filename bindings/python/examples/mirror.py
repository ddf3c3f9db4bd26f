"""Mirrors a server directory into a local one over several channels at once,
with zeb32.aio on one asyncio event loop.

    python3 mirror.py ftp://user:password@127.0.0.1:2121/pub/dir ./copy --channels 8

Each file goes over one channel; a failure of one file is reported and the
others go on; the exit status is 1 when any file failed. A listed name that
would land outside the local directory (``../x``, ``/tmp/x``, ``a/b``) or
holds a control character is left out and counts as a failure: the names
come from the server, which decides nothing about the local disk.
"""
import argparse
import asyncio
import os
import sys
import urllib.parse

import zeb32
import zeb32.aio


def unsafe_local_name(name):
    """Why a remote name cannot be a file of the local directory, or None
    when it can (the rule of zebftp's downloads)."""
    if not name:
        return "it is empty"
    if name in (".", ".."):
        return "it names a directory"
    if any(ord(c) < 32 or ord(c) == 127 for c in name):
        return "it holds a control character"
    if "/" in name or os.sep in name or (os.altsep and os.altsep in name):
        return "it holds a directory separator"
    if sys.platform == "win32" and ":" in name:
        return "it holds a drive or stream separator"
    return None


async def mirror(host, user, password, port, remote_dir, local_dir, channels=8, passive=True, timeout=30,
                 report=print):
    """Downloads every plain file of remote_dir into local_dir; returns
    (files copied, bytes copied, failures as (name, exception))."""
    os.makedirs(local_dir, exist_ok=True)
    options = dict(port=port, passive=passive, timeout=timeout)
    async with zeb32.aio.Session(host, user, password, **options) as lister:
        listing = await lister.list(remote_dir or None)
    # Plain files only: the lines of a Unix-style listing that start with "-".
    # Lines end at CR LF or LF only (str.splitlines would also split a name
    # at a form feed or U+2028).
    lines = [line[:-1] if line.endswith("\r") else line for line in listing.split("\n")]
    names = [line.split(None, 8)[-1] for line in lines if line.startswith("-")]
    copied, failures = [], []
    queue = asyncio.Queue()
    for name in names:
        unsafe = unsafe_local_name(name)
        if unsafe:
            failures.append((name, zeb32.LocalFileError("mirror", -28, "not a safe local file name: " + unsafe)))
            report("mirror: the remote name %r is not a safe local file name (%s); left out" % (name, unsafe))
        else:
            queue.put_nowait(name)

    async def worker():
        async with zeb32.aio.Session(host, user, password, **options) as ftp:
            while not queue.empty():
                name = queue.get_nowait()
                remote = remote_dir.rstrip("/") + "/" + name if remote_dir else name
                try:
                    copied.append(await ftp.get(remote, os.path.join(local_dir, name)))
                    report("%s: %d bytes" % (name, copied[-1]))
                except zeb32.all_errors as error:
                    failures.append((name, error))
                    report("%s: failed: %s" % (name, error))

    await asyncio.gather(*(worker() for _ in range(min(max(1, channels), queue.qsize()))))
    return len(copied), sum(copied), failures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url", help="ftp://user:password@host:port/directory")
    parser.add_argument("local", help="the local directory")
    parser.add_argument("--channels", type=int, default=8)
    parser.add_argument("--active", action="store_true", help="PORT instead of PASV data connections")
    args = parser.parse_args(argv)
    url = urllib.parse.urlsplit(args.url)
    files, size, failures = asyncio.run(mirror(
        url.hostname, urllib.parse.unquote(url.username or "anonymous"),
        urllib.parse.unquote(url.password or "zeb32@"), url.port or 21, urllib.parse.unquote(url.path.lstrip("/")),
        args.local, args.channels, not args.active))
    print("%d files, %d bytes, %d failed" % (files, size, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
