"""Many FTP sessions on one asyncio event loop.

    import asyncio, zeb32.aio

    async def main():
        async with zeb32.aio.Session("127.0.0.1", "user", password, port=2121) as ftp:
            print(await ftp.nlst())
            await ftp.get("big.iso", "big.iso", progress=print)

    asyncio.run(main())

Each Session is one channel of the library, run in the caller-driven style:
its operations only arm the channel, and one driver task per event loop
steps every busy channel in turn (``zebDriver``), so that any number of
transfers move side by side without threads. A step is short: the driver
yields to the loop after each round and sleeps a little (at most 5 ms) when
a round moved nothing. Errors are the exceptions of ``zeb32``.

Name lookups of host names are made by the library inside a step and block
the loop for their duration; give an address to avoid that.
"""
from __future__ import annotations

import asyncio
import ctypes
import os
import socket
import time
import weakref
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _native
from ._errors import SessionClosed, ZebError, make_error, refusal

__all__ = ["Session", "connect"]

PathLike = Union[str, "os.PathLike[str]"]
ProgressCallback = Callable[[int], object]

_WAITING = 9999
_IDLE_PAUSES = (0.0, 0.0005, 0.001, 0.002, 0.005)  # seconds, after rounds that moved nothing


def _library() -> ctypes.CDLL:
    import zeb32
    with _native.lock:
        return _native.attach(zeb32.LIBRARY_PATH, zeb32.CHANNELS)


class _Operation:
    """One armed operation of a channel and what waits for its end."""

    BATCH = 64  # steps in a row while data flows: 64 blocks of at most 4 KiB

    def __init__(self, session: "Session", name: str, counter: Optional[int],
                 progress: Optional[ProgressCallback], watch_connect: bool = False) -> None:
        self.session = session
        self.name = name
        self.counter = counter
        self.bytes = _native.Counter()
        self.progress = _native.Progress(progress, time.monotonic) if progress else None
        self.future: "asyncio.Future[int]" = asyncio.get_running_loop().create_future()
        self.last = -1
        self.watch_connect = watch_connect
        self.watched: Optional[socket.socket] = None

    def step(self, lib: ctypes.CDLL) -> bool:
        """Runs the channel's next steps; returns True when something moved.
        While data flows it runs up to BATCH steps in a row (each moves at
        most one block), so that a large transfer does not pay a round of
        the event loop per block; otherwise one step."""
        channel = self.session._channel()
        if not _native.settings.acquire(lib, channel, self.session._profile, wait=False):
            return False  # another thread's session has other values in force now
        moved = False
        try:
            for _ in range(self.BATCH):
                result = lib.zebDriver(channel)
                flowing = False
                if result != self.last:
                    moved = True
                self.last = result
                if self.counter is not None:
                    before = self.bytes.value
                    count = self.bytes.update(lib.zebGetInteger(channel, self.counter))
                    flowing = count != before
                    moved = moved or flowing
                    if self.progress is not None:
                        self.progress.update(count)
                if result > 0 and self.watch_connect:
                    result = self._connect_failure(lib, channel, result)
                if result <= 0:
                    self._end(lib, channel, result)
                    break
                if not flowing:
                    break
        finally:
            _native.settings.release()
        return moved

    def _connect_failure(self, lib: ctypes.CDLL, channel: int, result: int) -> int:
        # A refused connect shows on the socket at once; the library would
        # report it only when the connect's deadline has passed.
        if result in (102, _WAITING):
            if self.watched is None:
                sock = lib.zebGetInteger(channel, _native.GET_CONTROL_SOCK)
                if sock > 0:
                    self.watched = socket.fromfd(sock, socket.AF_INET, socket.SOCK_STREAM)
            if self.watched is not None:
                failure = self.watched.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if failure:
                    return -_native.winsock_code(failure)
        elif self.watched is not None:
            self.watched.close()
            self.watched = None
        return result

    def _end(self, lib: ctypes.CDLL, channel: int, result: int) -> None:
        if self.watched is not None:
            self.watched.close()
            self.watched = None
        if self.progress is not None and result == 0:
            self.progress.update(self.bytes.value, final=True)
        if self.future.done():
            return
        if result < 0:
            error = self.session._error(self.name, result)
            if self.counter is not None or self.name == "list":
                # A failed transfer may leave its data connection open (the
                # local file failed after the server's 150): the server
                # would go on sending into it and answer nothing else.
                lib.zebAbort(channel)
            self.future.set_exception(error)
        else:
            self.future.set_result(result)


class _Driver:
    """Steps the busy channels of one event loop."""

    def __init__(self) -> None:
        self.busy: Dict[int, _Operation] = {}
        self.task: Optional["asyncio.Task[None]"] = None

    def start(self, operation: _Operation) -> None:
        self.busy[operation.session._channel()] = operation
        if self.task is None or self.task.done():
            self.task = asyncio.get_running_loop().create_task(self._run())

    async def _run(self) -> None:
        lib = _library()
        idle = 0
        while self.busy:
            moved = False
            for channel, operation in list(self.busy.items()):
                try:
                    moved = operation.step(lib) or moved
                except Exception as error:  # a callback's failure ends its own operation only
                    lib.zebAbort(channel)
                    operation.session._unsettled = 1.0  # the server answers the cut operation soon
                    if not operation.future.done():
                        operation.future.set_exception(error)
                if operation.future.done():
                    self.busy.pop(channel, None)
            idle = 0 if moved else min(idle + 1, len(_IDLE_PAUSES) - 1)
            await asyncio.sleep(_IDLE_PAUSES[idle])


# One driver per event loop, gone with its loop.
_drivers: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Driver]" = weakref.WeakKeyDictionary()


def _driver() -> _Driver:
    loop = asyncio.get_running_loop()
    driver = _drivers.get(loop)
    if driver is None:
        driver = _drivers[loop] = _Driver()
    return driver


class Session:
    """One FTP session for asyncio, on a channel of its own: ``async with
    zeb32.aio.Session(...) as ftp`` connects and logs on, and closes at the
    end. The options are those of ``zeb32.Session``, TLS (tls=, context=,
    cafile=, verify=) included; the handshakes are stepped like the rest."""

    def __init__(self, host: str, user: str = "anonymous", password: str = "zeb32@",
                 port: Optional[int] = None, passive: bool = True, binary: bool = True,
                 timeout: Optional[float] = None, encoding: str = "utf-8", pacing: bool = False,
                 epsv: bool = False, tls: Union[bool, str] = False, context: Any = None,
                 cafile: Optional[PathLike] = None, verify: bool = True) -> None:
        self._tls = _native.TlsChoice(tls, context, cafile, verify)
        self.host, self.user, self.password = host, user, password
        self.port = _native.tls_port(tls, port)
        self.passive, self.binary, self.encoding = passive, binary, encoding
        self.timeout, self.pacing, self.epsv = timeout, pacing, epsv
        self.channel: Optional[int] = None
        self._profile = _native.profile(timeout, pacing)
        self._busy: Optional[asyncio.Lock] = None  # made on first use, inside the event loop
        # None, or how long to wait for the late answers of a failed or
        # cancelled operation before the next one reads past them.
        self._unsettled: Optional[float] = None

    # ---- plumbing -------------------------------------------------------------
    def _channel(self) -> int:
        if self.channel is None:
            raise SessionClosed("Session", -15, "the session is closed")
        return self.channel

    def _bytes(self, text: Any) -> bytes:
        return os.fsencode(text) if isinstance(text, os.PathLike) else str(text).encode(self.encoding)

    def _error(self, operation: str, result: int) -> ZebError:
        lib, channel = _library(), self._channel()
        reply = _native.response_text(lib, channel, self.encoding) if result in (-18, -9, -30, -31) else ""
        text = _native.library_text(lib, channel, result)
        if reply and result in (-18, -9):
            text = text + " " + reply
        if result != -18 and self._unsettled is None:
            self._unsettled = 0.0
        return make_error(operation, result, text, reply)

    async def _run(self, name: str, arm: Callable[[ctypes.CDLL, int], int], counter: Optional[int] = None,
                   progress: Optional[ProgressCallback] = None, watch_connect: bool = False,
                   settle: bool = True) -> int:
        if self._busy is None:
            self._busy = asyncio.Lock()
        async with self._busy:  # one operation at a time on a channel
            lib, channel = _library(), self._channel()
            if self._unsettled is not None and settle:
                await self._settle(lib, channel, self._unsettled)
            operation = _Operation(self, name, counter, progress, watch_connect)
            with _native.hold(lib, channel, self._profile):
                armed = arm(lib, channel)
            if armed < 0:
                raise self._error(name, armed)
            _driver().start(operation)
            try:
                return await operation.future
            except asyncio.CancelledError:
                _driver().busy.pop(channel, None)
                lib.zebAbort(channel)
                self._unsettled = 1.0  # the server answers the cut operation soon
                raise

    async def _settle(self, lib: ctypes.CDLL, channel: int, wait: float) -> None:
        """After a cancelled operation, or a failure other than a plain
        refusal, the server may say or have said more than was read (a 426
        for a cut transfer, a reply after the time-out): those lines are let
        in (up to ``wait`` seconds), then read past by the drain of a
        blocking NOOP, so that the next operation, which drains nothing,
        does not take them for its own reply. The NOOP blocks the event loop
        for its round trip."""
        self._unsettled = None
        sock = lib.zebGetInteger(channel, _native.GET_CONTROL_SOCK)
        if sock > 0 and wait > 0:
            loop = asyncio.get_running_loop()
            ready: "asyncio.Future[None]" = loop.create_future()
            def arrived() -> None:
                if not ready.done():
                    ready.set_result(None)

            loop.add_reader(sock, arrived)
            try:
                await asyncio.wait_for(ready, wait)
                await asyncio.sleep(0.05)  # the rest of the server's lines
            except asyncio.TimeoutError:
                pass
            finally:
                loop.remove_reader(sock)
        with _native.hold(lib, channel, self._profile):
            lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 1)
            try:
                if lib.zebHello(channel) == -18:
                    self._unsettled = 0.0  # an old 4xx was its answer; its own reply comes later
            finally:
                lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 0)

    # ---- session ----------------------------------------------------------------
    async def __aenter__(self) -> "Session":
        if self.channel is None:
            await self.connect()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def connect(self) -> "Session":
        """Takes a channel, connects and logs on (binary type unless binary=False)."""
        lib = _library()
        with _native.lock:
            if not _native.free_channels:
                raise ZebError("Session", -8, "all channels are in use")
            self.channel = _native.free_channels.pop()
        channel = self.channel
        lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 0)
        lib.zebSetInteger(channel, _native.SET_SERVER_PORT, self.port)
        lib.zebSetInteger(channel, _native.SET_PASSIVE_MODE, 1 if self.passive else 0)
        lib.zebSetInteger(channel, _native.SET_NON_BLOCKING, 0)  # the connect is stepped too
        for code in (_native.SET_APPEND_FLAG, _native.SET_RESTART_OFFSET, _native.SET_SEEK_OFFSET):
            lib.zebSetInteger(channel, code, 0)
        _native.set_extended(lib, channel, self.epsv)
        _native.set_bulk(lib, channel, not self.pacing)
        self._tls.apply(lib, channel)
        try:
            await self._run("connect", lambda lib, ch: lib.zebConnect(
                ch, self._bytes(self.host), self._bytes(self.user), self._bytes(self.password)),
                watch_connect=True)
            if self.binary:
                await self._run("binary", lambda lib, ch: lib.zebSetMode(ch, ord("B")))
        except BaseException:
            self._give_back(lib, hang_up=True)
            raise
        return self

    def _give_back(self, lib: ctypes.CDLL, hang_up: bool) -> None:
        channel = self.channel
        if channel is None:
            return
        if hang_up:
            # A failed connect: QUIT is skipped where the socket cannot take it.
            lib.zebClose(channel)
            deadline = time.monotonic() + 0.1
            while lib.zebDriver(channel) > 0 and time.monotonic() < deadline:
                pass
        lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 1)
        self._tls.discard()
        with _native.lock:
            _native.free_channels.append(channel)
        self.channel = None

    async def close(self) -> None:
        """QUIT and close the connection; safe to call twice."""
        if self.channel is None:
            return
        lib = _library()
        try:
            # No NOOP to read past old lines first: QUIT ends them all.
            await self._run("close", lambda lib, ch: lib.zebClose(ch), settle=False)
        except ZebError:
            pass  # the connection is gone either way
        finally:
            self._give_back(lib, hang_up=False)

    @property
    def closed(self) -> bool:
        """True once the session has been closed."""
        return self.channel is None

    @property
    def reply(self) -> str:
        """The last reply line the server sent."""
        return _native.response_text(_library(), self._channel(), self.encoding)

    @property
    def tls_info(self) -> str:
        """The control connection's TLS protocol and cipher; "" without TLS."""
        return _native.tls_info(_library(), self._channel())

    # ---- commands -----------------------------------------------------------------
    async def sendcmd(self, cmd: str) -> str:
        """Sends a raw command; returns the reply line (4xx/5xx raise error_temp/error_perm)."""
        await self._run("sendcmd", lambda lib, ch: lib.zebCommand(ch, self._bytes(cmd)))
        return self.reply

    async def voidcmd(self, cmd: str) -> str:
        """Sends a raw command and expects a 2xx reply (else error_reply)."""
        reply = await self.sendcmd(cmd)
        if not reply.startswith("2"):
            raise refusal("voidcmd", reply)
        return reply

    async def cwd(self, directory: PathLike) -> None:
        """Changes the server directory (CWD)."""
        await self._run("cwd", lambda lib, ch: lib.zebSetServerDir(ch, self._bytes(directory)))

    async def mkdir(self, directory: PathLike) -> None:
        """Makes a server directory (MKD)."""
        await self._run("mkdir", lambda lib, ch: lib.zebMakeServerDir(ch, self._bytes(directory)))

    async def delete(self, name: PathLike) -> None:
        """Deletes a server file (DELE)."""
        await self._run("delete", lambda lib, ch: lib.zebDelFile(ch, self._bytes(name)))

    async def size(self, name: PathLike) -> Optional[int]:
        """The size of a server file (SIZE), or None when the reply holds no number."""
        reply = await self.sendcmd("SIZE " + os.fspath(name))
        text = reply[3:].strip()
        return int(text) if reply.startswith("213") and text.isdigit() else None

    # ---- listings -------------------------------------------------------------------
    async def list(self, path: Optional[PathLike] = None, names_only: bool = False) -> str:
        """The listing text (LIST, or NLST with names_only)."""
        kind = (1 if names_only else 0) + (2 if path is not None else 0)
        size = 1 << 18
        while True:
            buffer = ctypes.create_string_buffer(self._bytes(path) if path is not None else b"", size)
            try:
                await self._run("list", lambda lib, ch: lib.zebGetList(ch, kind, buffer, size))
            except ZebError as error:
                if error.code == _native.LIST_OVERFLOW and size < (1 << 28):
                    size *= 8
                    continue
                raise
            # The library writes the listing into the zero-filled buffer; a
            # listing holds no zero byte, so its end is the first one.
            return buffer.value.decode(self.encoding, "replace")

    async def mlsd(self, path: str = "") -> List[Tuple[str, Dict[str, str]]]:
        """The (name, facts) pairs of an MLSD listing, as zeb32.Session.mlsd."""
        channel = self._channel()
        if _library().zebSetInteger(channel, _native.SET_MACHINE_LISTING, 1) < 0:
            raise ZebError("mlsd", -1, "this libzeb32 has no MLSD listings")
        try:
            text = await self.list(path or None)
        finally:
            if self.channel is not None:
                _library().zebSetInteger(self.channel, _native.SET_MACHINE_LISTING, 0)
        return _native.parse_machine_listing(text)

    async def nlst(self, path: Optional[PathLike] = None) -> List[str]:
        """The names of a directory (NLST)."""
        return [line for line in _native.split_lines(await self.list(path, names_only=True)) if line]

    # ---- transfers ----------------------------------------------------------------------
    async def get(self, remote: PathLike, local: Optional[PathLike] = None,
                  progress: Optional[ProgressCallback] = None) -> int:
        """Downloads remote into local (default: its last part, here),
        through a new file that replaces local only once the download is
        complete; progress(bytes_so_far) as in zeb32.Session.get. Returns the size."""
        remote = os.fspath(remote)
        local = os.fspath(local) if local is not None else remote.rsplit("/", 1)[-1]
        directory, name = os.path.split(os.path.abspath(local))
        # As in zeb32.Session.get: a failed download leaves an existing local file alone.
        target = _native.partial_name(self._channel())
        argument = self._bytes(remote) + _native.SEPARATOR.encode() + os.fsencode(target)

        def arm(lib: ctypes.CDLL, channel: int) -> int:
            if lib.zebSetLocalDir(channel, os.fsencode(directory)) < 0:
                return -28
            return lib.zebGetFile(channel, argument)

        _native.check_local_target(local)
        try:
            await self._run("get", arm, _native.GET_FILE_BYTES_IN, progress)
        except BaseException:
            _native.discard(directory, target)
            raise
        _native.put_in_place(directory, target, name)
        return os.path.getsize(local)

    async def put(self, local: PathLike, remote: Optional[PathLike] = None,
                  progress: Optional[ProgressCallback] = None) -> int:
        """Uploads local as remote (default: its own name; into a directory
        when remote ends in "/"); progress as for get(). Returns the size."""
        local = os.fspath(local)
        remote = _native.remote_name(local, remote)
        argument = os.fsencode(os.path.abspath(local)) + _native.SEPARATOR.encode() + self._bytes(remote)

        def arm(lib: ctypes.CDLL, channel: int) -> int:
            lib.zebSetLocalDir(channel, b"")
            return lib.zebPutFile(channel, argument)

        await self._run("put", arm, _native.GET_FILE_BYTES_OUT, progress)
        return os.path.getsize(local)


async def connect(host: str, user: str = "anonymous", password: str = "zeb32@", port: Optional[int] = None,
                  **options: Any) -> Session:
    """A connected Session (close it with ``await session.close()``, or use it in ``async with``)."""
    return await Session(host, user, password, port, **options).connect()
