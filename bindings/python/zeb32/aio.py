"""Many FTP sessions on one asyncio event loop.

    import asyncio, zeb32.aio

    async def main():
        async with zeb32.aio.Session("127.0.0.1", "user", password, port=2121) as ftp:
            print(await ftp.nlst())
            await ftp.get("big.iso", "big.iso", progress=print)

    asyncio.run(main())

Each Session is one channel of the library, run in the caller-driven style:
its operations only arm the channel, and the event loop steps it
(``zebDriver``), so that any number of transfers move side by side without
threads. Where the library tells what a channel waits for (its socket, read
or write, and the time until it must be stepped anyway), each busy
channel's socket is registered with the loop (``add_reader``,
``add_writer``, and a timer for its time) and the channel is stepped only
when it can move: a session that waits for a slow server costs no
processor. With an older library, or a loop that cannot watch sockets
(Windows' proactor loop), one driver task steps every busy channel in turn
and sleeps a little (at most 5 ms) after rounds that moved nothing. Errors
are the exceptions of ``zeb32``.

Besides get and put: ``async for block in ftp.stream(name)``, ftplib's
``retrbinary`` with a callback, ``upload`` from an async iterator, and
cwd, pwd, mkd, rmd, rename, delete. Sessions beyond the free channels wait
for one (Session's channel_wait).

A host name is looked up by the library beside the steps (on a thread of
its own), so the loop and the other sessions go on meanwhile; only when
the library cannot start that thread does the lookup hold one step.
"""
from __future__ import annotations

import asyncio
import ctypes
import ftplib as _stdlib_ftplib
import inspect
import os
import shutil
import socket
import sys
import tempfile
import time
import weakref
from typing import Any, AsyncIterable, AsyncIterator, Callable, Dict, Iterable, List, Optional, Tuple, Union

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
                 progress: Optional[ProgressCallback], watch_connect: bool = False,
                 observer: Optional[ProgressCallback] = None) -> None:
        self.session = session
        self.name = name
        self.counter = counter
        self.bytes = _native.Counter()
        self.progress = _native.Progress(progress, time.monotonic) if progress else None
        self.observer = observer  # told every new byte count at once (the streams)
        self.future: "asyncio.Future[int]" = asyncio.get_running_loop().create_future()
        self.last = -1
        self.watch_connect = watch_connect
        self.watched: Optional[socket.socket] = None
        self.held_off = False  # the last step did not run: another thread's values were in force

    def step(self, lib: ctypes.CDLL) -> bool:
        """Runs the channel's next steps; returns True when something moved.
        While data flows it runs up to BATCH steps in a row (each moves at
        most one block), so that a large transfer does not pay a round of
        the event loop per block; otherwise one step."""
        channel = self.session._channel()
        self.held_off = not _native.settings.acquire(lib, channel, self.session._profile, wait=False)
        if self.held_off:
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
                    if flowing and self.observer is not None:
                        self.observer(count)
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


class _Watch:
    """What one busy channel waits for on the event loop: its socket's
    readiness (add_reader, add_writer) and its time (a timer). ``file`` tells
    the socket apart from a later one that got the same number (see
    _socket_file)."""

    def __init__(self) -> None:
        self.reader: Optional[int] = None
        self.writer: Optional[int] = None
        self.file: Any = None
        self.timer: Optional[asyncio.TimerHandle] = None


def _socket_file(sock: int) -> Any:
    """What tells an open socket apart from one closed before it that had
    the same number: the socket's inode. A kernel's watch list (epoll,
    kqueue) forgets a closed socket by itself, so a registration kept for
    the same number would never fire for its successor. Windows' select()
    takes the handles afresh on every call, so there the number is enough."""
    if sys.platform == "win32":
        return sock
    try:
        return os.fstat(sock).st_ino
    except OSError:
        return None


class _Driver:
    """Steps the busy channels of one event loop.

    Where the library tells what a channel waits for (its socket, the
    events, the time until it must be stepped anyway) and the loop can watch
    sockets, each busy channel is stepped only when its socket is ready or
    its time has come, and the loop sleeps in between. Otherwise one task
    steps every busy channel in turn, sleeping a little (at most 5 ms)
    after rounds that moved nothing."""

    use_events = True  # False: the stepping in turn, even where the library could say what it waits for
    HELD_OFF = 0.002  # seconds before a step that another thread's values held off is tried again
    UNKNOWN_WAIT = 0.005  # seconds, for a channel that names neither socket nor time

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.busy: Dict[int, _Operation] = {}
        self.task: Optional["asyncio.Task[None]"] = None
        self.watches: Dict[int, _Watch] = {}
        self.event_driven: Optional[bool] = None

    def start(self, operation: _Operation) -> None:
        channel = operation.session._channel()
        self.busy[channel] = operation
        if self._uses_events():
            self._unwatch(channel)
            self.watches[channel] = watch = _Watch()
            watch.timer = self.loop.call_later(0, self._timer_step, channel)
        elif self.task is None or self.task.done():
            self.task = self.loop.create_task(self._run())

    def forget(self, channel: int) -> None:
        """Stops stepping the channel (its operation was cancelled)."""
        self.busy.pop(channel, None)
        self._unwatch(channel)

    def _uses_events(self) -> bool:
        if self.event_driven is None:
            self.event_driven = self.use_events and _native.has_wait_interface(_library()) and \
                _watches_sockets(self.loop)
        return self.event_driven

    def _unwatch(self, channel: int) -> None:
        watch = self.watches.pop(channel, None)
        if watch is None:
            return
        self._drop_sockets(watch)
        if watch.timer is not None:
            watch.timer.cancel()

    def _step(self, channel: int) -> None:
        """Steps one channel whose socket is ready or whose time has come,
        then watches for what it waits for next (a step may change it)."""
        operation = self.busy.get(channel)
        if operation is None:
            self._unwatch(channel)
            return
        lib = _library()
        self._step_one(lib, channel, operation)
        if self.busy.get(channel) is not operation:
            return  # forgotten during the step (a callback cancelled it): nothing of it is watched
        if operation.future.done():
            self._unwatch(channel)
            self.busy.pop(channel)
            return
        if operation.held_off:
            self._unwatch(channel)
            self.watches[channel] = watch = _Watch()
            watch.timer = self.loop.call_later(self.HELD_OFF, self._timer_step, channel)
            return
        self._watch(channel, lib.zebGetInteger(channel, _native.GET_WAIT_SOCKET),
                    lib.zebGetInteger(channel, _native.GET_WAIT_EVENTS),
                    lib.zebGetInteger(channel, _native.GET_WAIT_TIME))

    def _timer_step(self, channel: int) -> None:
        watch = self.watches.get(channel)
        if watch is not None:
            watch.timer = None  # it has run
        self._step(channel)

    def _watch(self, channel: int, sock: int, events: int, wait: int) -> None:
        """Watches what the channel waits for now. What it waited for
        before and still waits for stays registered: most steps of a
        transfer wait on the same socket again, and taking it out of the
        loop's watch list and putting it back in cost more than the step
        around it. A timer due no later than the new time is kept too: a
        step that comes early finds nothing to do and says when it is due
        again."""
        watch = self.watches.get(channel)
        if watch is None:
            self.watches[channel] = watch = _Watch()
        reader = sock if sock > 0 and events & 1 else None
        writer = sock if sock > 0 and events & 2 else None
        if reader is not None or writer is not None:
            file = _socket_file(sock)
            if file is None or file != watch.file:
                self._drop_sockets(watch)  # another socket, or a successor with the same number
            watch.file = file
        try:
            if watch.reader != reader:
                if watch.reader is not None:
                    self.loop.remove_reader(watch.reader)
                    watch.reader = None
                if reader is not None:
                    self.loop.add_reader(reader, self._step, channel)
                    watch.reader = reader
            if watch.writer != writer:
                if watch.writer is not None:
                    self.loop.remove_writer(watch.writer)
                    watch.writer = None
                if writer is not None:
                    self.loop.add_writer(writer, self._step, channel)
                    watch.writer = writer
        except (OSError, ValueError):
            # A socket the loop cannot watch (it never should be): the
            # channel is stepped again shortly rather than left waiting.
            self._drop_sockets(watch)
            wait = -1
        if wait >= 0:
            due = self.loop.time() + wait / 1000.0
        elif watch.reader is None and watch.writer is None:
            due = self.loop.time() + self.UNKNOWN_WAIT
        else:
            due = None
        if watch.timer is not None and (due is None or watch.timer.when() > due):
            watch.timer.cancel()
            watch.timer = None
        if due is not None and watch.timer is None:
            watch.timer = self.loop.call_at(due, self._timer_step, channel)

    def _drop_sockets(self, watch: _Watch) -> None:
        if watch.reader is not None:
            self.loop.remove_reader(watch.reader)
        if watch.writer is not None:
            self.loop.remove_writer(watch.writer)
        watch.reader = watch.writer = watch.file = None

    def _step_one(self, lib: ctypes.CDLL, channel: int, operation: _Operation) -> bool:
        try:
            return operation.step(lib)
        except Exception as error:  # a callback's failure ends its own operation only
            lib.zebAbort(channel)
            operation.session._unsettled = 1.0  # the server answers the cut operation soon
            if not operation.future.done():
                operation.future.set_exception(error)
            return True

    async def _run(self) -> None:
        lib = _library()
        idle = 0
        while self.busy:
            moved = False
            for channel, operation in list(self.busy.items()):
                moved = self._step_one(lib, channel, operation) or moved
                if operation.future.done():
                    self.busy.pop(channel, None)
            idle = 0 if moved else min(idle + 1, len(_IDLE_PAUSES) - 1)
            await asyncio.sleep(_IDLE_PAUSES[idle])


def _watches_sockets(loop: asyncio.AbstractEventLoop) -> bool:
    """Whether the loop can watch a socket (Windows' proactor loop cannot)."""
    first, second = socket.socketpair()
    try:
        loop.add_reader(first.fileno(), lambda: None)
        loop.remove_reader(first.fileno())
        return True
    except NotImplementedError:
        return False
    finally:
        first.close()
        second.close()


# One driver per event loop, gone with its loop.
_drivers: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Driver]" = weakref.WeakKeyDictionary()


def _driver() -> _Driver:
    loop = asyncio.get_running_loop()
    driver = _drivers.get(loop)
    if driver is None:
        driver = _drivers[loop] = _Driver(loop)
    return driver


class Session:
    """One FTP session for asyncio, on a channel of its own: ``async with
    zeb32.aio.Session(...) as ftp`` connects and logs on, and closes at the
    end. The options are those of ``zeb32.Session``, TLS (tls=, context=,
    cafile=, verify=) included; the handshakes are stepped like the rest.

    When every channel is in use (zeb32.CHANNELS, 32), connecting waits for
    one to come free: the waiting sessions get them in the order they asked
    (first come, first served), and cancelling a waiting connect takes it
    out of the line. channel_wait bounds that wait in seconds (None, the
    default: as long as it takes); when it passes, or at once with
    channel_wait=0, connect raises ZebError -8 saying so."""

    def __init__(self, host: str, user: str = "anonymous", password: str = "zeb32@",
                 port: Optional[int] = None, passive: bool = True, binary: bool = True,
                 timeout: Optional[float] = None, encoding: str = "utf-8", pacing: bool = False,
                 epsv: bool = False, tls: Union[bool, str] = False, context: Any = None,
                 cafile: Optional[PathLike] = None, verify: bool = True,
                 channel_wait: Optional[float] = None) -> None:
        self._tls = _native.TlsChoice(tls, context, cafile, verify)
        self.channel_wait = channel_wait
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
                   settle: bool = True, observer: Optional[ProgressCallback] = None) -> int:
        if self._busy is None:
            self._busy = asyncio.Lock()
        async with self._busy:  # one operation at a time on a channel
            lib, channel = _library(), self._channel()
            if self._unsettled is not None and settle:
                await self._settle(lib, channel, self._unsettled)
            operation = _Operation(self, name, counter, progress, watch_connect, observer)
            with _native.hold(lib, channel, self._profile):
                armed = arm(lib, channel)
            if armed < 0:
                raise self._error(name, armed)
            _driver().start(operation)
            try:
                return await operation.future
            except asyncio.CancelledError:
                _driver().forget(channel)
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
        self.channel = await self._take_channel()
        channel = self.channel
        lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 0)
        lib.zebSetInteger(channel, _native.SET_SERVER_PORT, self.port)
        lib.zebSetInteger(channel, _native.SET_PASSIVE_MODE, 1 if self.passive else 0)
        lib.zebSetInteger(channel, _native.SET_NON_BLOCKING, 0)  # the connect is stepped too
        for code in (_native.SET_APPEND_FLAG, _native.SET_RESTART_OFFSET, _native.SET_SEEK_OFFSET):
            lib.zebSetInteger(channel, code, 0)
        _native.set_extended(lib, channel, self.epsv)
        _native.set_bulk(lib, channel, not self.pacing)
        _native.set_utf8_names(lib, channel, self.encoding)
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

    async def _take_channel(self) -> int:
        """A free channel, or the first that comes free (see the class)."""
        import zeb32
        loop = asyncio.get_running_loop()
        with _native.lock:
            if _native.free_channels:
                return _native.free_channels.pop()
            if self.channel_wait is not None and self.channel_wait <= 0:
                raise ZebError("Session", -8, "all %d channels are in use (channel_wait=0: not waiting for one)"
                               % zeb32.CHANNELS)
            future: "asyncio.Future[int]" = loop.create_future()
            _native.channel_waiters.append((loop, future))
        try:
            if self.channel_wait is None:
                return await future
            return await asyncio.wait_for(future, self.channel_wait)
        except BaseException as error:
            with _native.lock:
                try:
                    _native.channel_waiters.remove((loop, future))
                except ValueError:
                    pass
            # A channel handed over just as the wait ended goes on to the next.
            if future.done() and not future.cancelled():
                _native.give_back(future.result())
            if isinstance(error, asyncio.TimeoutError):
                raise ZebError("Session", -8, "no channel came free within %g s (all %d are in use)"
                               % (float(self.channel_wait or 0), zeb32.CHANNELS)) from None
            raise

    def _give_back(self, lib: ctypes.CDLL, hang_up: bool) -> None:
        channel = self.channel
        if channel is None:
            return
        if hang_up:
            # A failed connect: QUIT is skipped where the socket cannot take it.
            lib.zebClose(channel)
            _native.hang_up(lib, channel)
        lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 1)
        self._tls.discard()
        self.channel = None
        _native.give_back(channel)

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

    async def cwd(self, directory: PathLike) -> str:
        """Changes the server directory (CWD); returns the reply line."""
        await self._run("cwd", lambda lib, ch: lib.zebSetServerDir(ch, self._bytes(directory)))
        return self.reply

    async def pwd(self) -> str:
        """The server directory, out of PWD's 257 reply ("" for another reply)."""
        reply = await self.sendcmd("PWD")
        return _stdlib_ftplib.parse257(reply) if reply.startswith("257") else ""

    async def mkdir(self, directory: PathLike) -> None:
        """Makes a server directory (MKD)."""
        await self._run("mkdir", lambda lib, ch: lib.zebMakeServerDir(ch, self._bytes(directory)))

    async def mkd(self, directory: PathLike) -> str:
        """Makes a server directory (MKD); returns its name out of the 257
        reply, as ftplib's mkd ("" for another reply)."""
        await self.mkdir(directory)
        reply = self.reply
        return _stdlib_ftplib.parse257(reply) if reply.startswith("257") else ""

    async def rmdir(self, directory: PathLike) -> str:
        """Removes a server directory (RMD); returns the reply line."""
        await self._run("rmdir", lambda lib, ch: lib.zebDelServerDir(ch, self._bytes(directory)))
        return self.reply

    rmd = rmdir

    async def delete(self, name: PathLike) -> str:
        """Deletes a server file (DELE); returns the reply line."""
        await self._run("delete", lambda lib, ch: lib.zebDelFile(ch, self._bytes(name)))
        return self.reply

    async def rename(self, fromname: PathLike, toname: PathLike) -> str:
        """Renames a server file (RNFR, then RNTO); returns RNTO's reply."""
        reply = await self.sendcmd("RNFR " + os.fspath(fromname))
        if not reply.startswith("3"):
            raise refusal("rename", reply)
        return await self.voidcmd("RNTO " + os.fspath(toname))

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
        _native.check_local_target(local)
        try:
            await self._download(remote, directory, target, progress)
        except BaseException:
            _native.discard(directory, target)
            raise
        _native.put_in_place(directory, target, name)
        return os.path.getsize(local)

    async def _download(self, remote: PathLike, directory: str, target: str,
                        progress: Optional[ProgressCallback] = None, observer: Optional[ProgressCallback] = None,
                        rest: Optional[int] = None) -> None:
        """Downloads remote into the file target of directory (from byte
        rest of the remote file, written from the start of target)."""
        argument = self._bytes(remote) + _native.SEPARATOR.encode() + os.fsencode(target)

        def arm(lib: ctypes.CDLL, channel: int) -> int:
            if lib.zebSetLocalDir(channel, os.fsencode(directory)) < 0:
                return -28
            if rest:
                # REST N, and the file written from its start (as zeb32.Session.retrbinary).
                lib.zebSetInteger(channel, _native.SET_APPEND_FLAG, 1)
                _native.set_offset(lib, channel, _native.SET_RESTART_OFFSET, int(rest))
                lib.zebSetInteger(channel, _native.SET_SEEK_OFFSET, 0)
            return lib.zebGetFile(channel, argument)

        try:
            await self._run("get", arm, _native.GET_FILE_BYTES_IN, progress, observer=observer)
        except BaseException:
            if self.channel is not None:
                # A transfer that failed before it used them must not pass
                # the resume request on to the next one.
                for code in (_native.SET_APPEND_FLAG, _native.SET_RESTART_OFFSET, _native.SET_SEEK_OFFSET):
                    _library().zebSetInteger(self.channel, code, 0)
            raise

    async def stream(self, remote: PathLike, blocksize: int = 65536,
                     rest: Optional[int] = None) -> AsyncIterator[bytes]:
        """The bytes of a server file as they arrive, in blocks of at most
        blocksize: ``async for block in ftp.stream("big.iso")``. rest=N
        starts at byte N (REST). The data passes through a temporary file,
        removed at the end, so a slow consumer never holds the transfer up;
        leaving the loop early (break, an exception, cancelling) stops the
        transfer, and a failed transfer raises from the loop once the bytes
        that came before the failure have been given."""
        directory = tempfile.mkdtemp(prefix="zeb32-")
        arrived = asyncio.Event()
        try:
            spool = os.path.join(directory, "data")
            with open(spool, "wb"):
                pass
            with open(spool, "rb") as reader:
                transfer = asyncio.ensure_future(
                    self._download(remote, directory, "data", observer=lambda _count: arrived.set(), rest=rest))
                try:
                    while True:
                        block = reader.read(blocksize)
                        if block:
                            yield block
                        elif transfer.done():
                            transfer.result()  # raises the transfer's failure
                            block = reader.read(blocksize)
                            if not block:
                                return
                            yield block
                        else:
                            # No step runs between the read and the clear
                            # (one thread, no await), so no arrival is missed.
                            arrived.clear()
                            more = asyncio.ensure_future(arrived.wait())
                            try:
                                await asyncio.wait({transfer, more}, return_when=asyncio.FIRST_COMPLETED)
                            finally:
                                more.cancel()
                finally:
                    if not transfer.done():
                        transfer.cancel()
                        try:
                            await transfer
                        except BaseException:
                            pass  # the consumer's own exit decides what is raised
        finally:
            shutil.rmtree(directory, ignore_errors=True)

    async def retrbinary(self, cmd: str, callback: Callable[[bytes], Any], blocksize: int = 8192,
                         rest: Optional[int] = None) -> str:
        """As ftplib's retrbinary: downloads with cmd ("RETR name") and
        passes the data to callback in blocks of at most blocksize bytes as
        it arrives (a coroutine function's result is awaited); rest=N
        starts at byte N. Returns the final reply line."""
        verb, _, name = cmd.strip().partition(" ")
        if verb.upper() != "RETR" or not name.strip():
            raise ValueError("expected a RETR command, got %r" % cmd)
        async for block in self.stream(name.strip(), blocksize, rest):
            result = callback(block)
            if inspect.isawaitable(result):
                await result
        return self.reply

    async def upload(self, source: Union[AsyncIterable[bytes], Iterable[bytes]], remote: PathLike,
                     progress: Optional[ProgressCallback] = None) -> int:
        """Uploads what source yields (an async iterator of bytes, such as
        another session's stream(), or a plain iterable) as remote; returns
        the size. The library sends from a file, so the blocks are gathered
        into a temporary file first (removed at the end), then sent;
        progress as for put()."""
        directory = tempfile.mkdtemp(prefix="zeb32-")
        try:
            spool = os.path.join(directory, "data")
            with open(spool, "wb") as out:
                if hasattr(source, "__aiter__"):
                    async for block in source:  # type: ignore[union-attr]
                        out.write(block)
                else:
                    for block in source:  # type: ignore[union-attr]
                        out.write(block)
            return await self.put(spool, os.fspath(remote), progress)
        finally:
            shutil.rmtree(directory, ignore_errors=True)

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
