"""zeb32 from Python: an FTP client module over the zeb32 library (ctypes).

    import zeb32
    with zeb32.Session("127.0.0.1", "user", password, port=2121) as ftp:
        ftp.mkdir("box")
        ftp.put("notes.txt", "box/notes.txt")
        print(ftp.nlst("box"))
        ftp.get("box/notes.txt", "copy.txt")
        with open("big.iso", "wb") as out:
            ftp.retrbinary("RETR big.iso", out.write)

The methods that ftplib users know (``sendcmd``, ``voidcmd``, ``size``,
``rename``, ``nlst``, ``mlsd``, ``features``, ``dir``, ``retrlines``, ``retrbinary``,
``storbinary``, ``storlines``, ``cwd``, ``mkd``, ``rmd``, ``delete``,
``abort``, ``set_debuglevel``, ``quit``) work as there, and so do its
exceptions: ``error_perm``, ``error_temp``, ``error_reply``, ``error_proto``
and ``all_errors``; network failures are ``OSError`` subclasses.
The four reply errors are subclasses of the standard library's, and their
``str()`` is the server's reply. ``from zeb32 import ftplib`` gives ftplib's
own ``FTP`` and ``FTP_TLS`` classes for scripts written for it (zeb32.ftplib).
``zeb32.aio`` runs many sessions at once on one asyncio event loop.

Each Session's options (``timeout``, ``pacing``) hold for it alone, although
the library keeps most of them library-wide: the module puts a session's
values in force for each of its operations (see ``zeb32._native``).

The library is found, in this order: zeb32.LIBRARY_PATH (set it before the
first Session), the environment variable ZEB32_LIBRARY, the file inside this
package (an installed package carries it), the build tree of the source
checkout this package lives in, and the system's library path.
"""
from __future__ import annotations

import ctypes
import datetime
import logging
import os
import select
import shutil
import socket
import tempfile
import time
from typing import IO, Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from . import _native
from ._errors import (ConnectionClosed, ConnectionRefused, ConnectionReset, Error, LocalFileError,
                      NetworkError, PermanentError, ProtocolError, ReplyError, ServerError, SessionClosed,
                      TemporaryError, Timeout, ZebError, all_errors, error_perm, error_proto, error_reply,
                      error_temp, make_error, refusal)

__version__ = "2.3.0"

__all__ = [
    "Session", "error_text", "library_version", "LIBRARY_PATH", "CHANNELS", "__version__",
    "ZebError", "Error", "ServerError", "TemporaryError", "PermanentError", "ReplyError", "ProtocolError",
    "NetworkError", "ConnectionRefused", "ConnectionReset", "ConnectionClosed", "Timeout", "LocalFileError",
    "SessionClosed", "error_perm", "error_temp", "error_reply", "error_proto", "all_errors",
]

LIBRARY_PATH: Optional[str] = None
"""The library file to load; None looks in the usual places (module docstring)."""

CHANNELS = 32
"""How many channels the library is attached with at the first Session: how many sessions may be open at once."""

logger = logging.getLogger("zeb32")
"""The module's logger: with ``set_debuglevel(1)`` each command and reply, with 2 every line of the library's log."""

PathLike = Union[str, "os.PathLike[str]"]
ProgressCallback = Callable[[int], object]


def _attach() -> ctypes.CDLL:
    with _native.lock:
        return _native.attach(LIBRARY_PATH, CHANNELS)


def error_text(code: int, channel: int = 0) -> str:
    """The library's text for an error code (attaches the library if needed)."""
    return _native.library_text(_attach(), channel, code)


def library_version() -> str:
    """The version of the loaded library, such as ``"2.3.0 build 8"``."""
    lib = _attach()
    value = lib.zebGetInteger(0, _native.GET_VERSION)
    return "%d.%d.%d build %d" % (value >> 8, (value >> 4) & 15, value & 15, lib.zebGetInteger(0, _native.GET_BUILD))


# Lines of the library's log that set_debuglevel(1) shows: commands, replies,
# the export markers and failures.
_WAITING = 9999  # zebDriver: a step that waited
_GREETING_STATE = 103  # the connect's state that reads the greeting
_IDLE_PAUSES = (0.0, 0.0, 0.0002, 0.0005, 0.001, 0.002)  # seconds, after steps that moved nothing

_LEVEL_ONE = ("S: ", "R: ", "r: ", "c: ", "*** ", "ERROR", "FtpResponse")


class Session:
    """One FTP session on a channel of its own; a context manager.

    Connects and logs on when created (anonymous when no user is given),
    then switches to binary transfers unless binary=False. passive=True (the
    default) uses PASV data connections, False PORT. timeout, in seconds,
    bounds the connection, each reply and each pause in the data, for this
    session alone (None: the library's designed waits, 60 s for replies and
    25 s for a data connection). pacing=True restores the library's designed
    pauses (50 ms before an upload's end, 250 ms after each close, 300 ms at
    the login, 1024-byte upload blocks) and its designed data step; by
    default the pauses are off and data moves on the bulk path (up to 1 MiB a
    step, splice and sendfile on Linux). epsv=True
    opens data connections with EPSV and EPRT (RFC 2428), falling back to
    PASV and PORT where the server does not know them. log names a file for
    the library's debug log of this session.

    tls, in the spirit of ftplib.FTP_TLS but with the whole session
    protected from the login on (the data connections too, PROT P):
    False (the default) plain FTP; True or "explicit" AUTH TLS after the
    greeting, required (a server that refuses it raises ZebError -40 and
    is sent nothing more, above all not the password);
    "explicit-if-offered" AUTH TLS, going on in the clear when the server
    refuses it; "implicit" TLS from the first byte (port 990 unless port
    is given). The server's certificate is checked whenever TLS is on: its
    chain against the system's CAs, its dates and the host name (or
    address) given here; a failure raises ZebError -42 (expired), -43
    (unknown issuer), -44 (another host name) or -45. context, an
    ssl.SSLContext, chooses the CAs and the checking: the CA certificates
    it holds are trusted instead of the system's, and verify_mode CERT_NONE
    checks nothing (ssl._create_unverified_context(), for test servers).
    cafile (a PEM file or a directory) and verify=False say the same
    without a context. tls_info names the protocol and cipher in use.
    """

    def __init__(self, host: str, user: str = "anonymous", password: str = "zeb32@",
                 port: Optional[int] = None, passive: bool = True, binary: bool = True,
                 timeout: Optional[float] = None, log: Optional[PathLike] = None, encoding: str = "utf-8",
                 pacing: bool = False, epsv: bool = False, tls: Union[bool, str] = False,
                 context: Any = None, cafile: Optional[PathLike] = None, verify: bool = True) -> None:
        self._prepare(host, port, passive, timeout, log, encoding, pacing, epsv, tls, context, cafile, verify)
        try:
            with self._hold():
                self._connect(host, user, password)
            if binary:
                self.binary()
        except BaseException:
            self._release()
            raise

    def _prepare(self, host: str, port: Optional[int], passive: bool, timeout: Optional[float],
                 log: Optional[PathLike], encoding: str, pacing: bool, epsv: bool, tls: Union[bool, str],
                 context: Any, cafile: Optional[PathLike], verify: bool) -> None:
        """Takes a free channel and gives it this session's settings; nothing is sent yet."""
        self._tls = _native.TlsChoice(tls, context, cafile, verify)
        port = _native.tls_port(tls, port)
        self.encoding = encoding
        self.host = host
        self.timeout = timeout
        self.pacing = pacing
        self.debuglevel = 0
        self.channel: Optional[int] = None
        self._profile = _native.profile(timeout, pacing)
        self._log_path: Optional[str] = os.fspath(log) if log is not None else None
        self._log_temporary: Optional[str] = None
        self._log_offset = 0
        self._abort_requested = False
        self._unsettled = False  # the server may have said more than was read
        self._connect_replies: List[Tuple[int, str]] = []
        self._lib = _attach()
        with _native.lock:
            if not _native.free_channels:
                raise ZebError("Session", -8, "all %d channels are in use" % CHANNELS)
            self.channel = _native.free_channels.pop()
        try:
            lib, channel = self._lib, self.channel
            lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 1)
            lib.zebSetInteger(channel, _native.SET_SERVER_PORT, port)
            lib.zebSetInteger(channel, _native.SET_PASSIVE_MODE, 1 if passive else 0)
            self._disarm()  # nothing that an earlier session of this channel left armed
            _native.set_extended(lib, channel, epsv)
            _native.set_bulk(lib, channel, not pacing)
            _native.set_utf8_names(lib, channel, encoding)
            self._tls.apply(lib, channel)
            if self._log_path is not None:
                self._open_log(self._log_path)
        except BaseException:
            self._release()
            raise

    # Text transfers switch back to binary type, which get and put expect.
    _binary_after_text = True

    def _connect(self, host: str, user: str, password: str) -> None:
        """Connects without blocking, so that the session's timeout bounds the
        connect too (a host that drops the SYN would otherwise hold it for
        minutes), and watches the socket so that a refusal is reported at
        once rather than when the time-out has passed."""
        lib, channel = self._lib, self._open()
        lib.zebSetInteger(channel, _native.SET_NON_BLOCKING, 0)
        lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 0)
        watched: Optional[socket.socket] = None
        try:
            result = lib.zebConnect(channel, self._bytes(host), self._bytes(user), self._bytes(password))
            last, idle = -1, 0
            greeted = False
            self._connect_replies = []
            while result == 0 or result > 0:
                result = lib.zebDriver(channel)
                greeted = greeted or last == _GREETING_STATE
                if greeted and result != last and result >= 0:
                    # A step that moved the chain on read the reply of the
                    # state it left (the greeting in 103, AUTH's in 111);
                    # before the greeting the reply is an earlier session's.
                    whole = _native.whole_reply(lib, channel, self.encoding)
                    if whole and (not self._connect_replies or self._connect_replies[-1][1] != whole):
                        self._connect_replies.append((last, whole))
                if result <= 0:
                    break
                if result == last:  # still waiting for the connection or a reply
                    idle = min(idle + 1, len(_IDLE_PAUSES) - 1)
                    _native.pause(lib, channel, _IDLE_PAUSES[idle])
                else:
                    idle = 0
                last = result
                if result in (102, _WAITING) and watched is None:
                    sock = lib.zebGetInteger(channel, _native.GET_CONTROL_SOCK)
                    if sock > 0:
                        watched = socket.fromfd(sock, socket.AF_INET, socket.SOCK_STREAM)
                if watched is not None and result in (102, _WAITING):
                    failure = watched.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if failure:
                        result = -_native.winsock_code(failure)
                        break
                elif watched is not None:
                    watched.close()
                    watched = None
        finally:
            if watched is not None:
                watched.close()
            lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 1)
        if result < 0:
            error = self._fail("connect", result)
            self._hang_up()
            raise error
        self._check("connect", result)

    def _hang_up(self) -> None:
        """Closes the control connection of a failed connect: QUIT is skipped
        where the socket cannot take it, and the wait is kept short."""
        lib, channel = self._lib, self._open()
        lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 0)
        try:
            lib.zebClose(channel)
            _native.hang_up(lib, channel)
        finally:
            lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 1)

    # ---- plumbing ---------------------------------------------------------
    def _bytes(self, text: Any) -> bytes:
        return os.fsencode(text) if isinstance(text, os.PathLike) else str(text).encode(self.encoding)

    def _hold(self) -> _native.hold:
        channel = self._open()
        if self._unsettled:
            self._settle()
        return _native.hold(self._lib, channel, self._profile)

    def _settle(self) -> None:
        """After a failure other than a plain refusal the server may have
        said more than was read (the 226 of a transfer whose local file
        failed, a reply that came after the time-out). A blocking NOOP reads
        past all that first (its drain), so that an operation run step by
        step, which drains nothing, takes no old line for its reply."""
        self._unsettled = False
        lib, channel = self._lib, self._open()
        with _native.hold(lib, channel, self._profile):
            lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 1)
            if lib.zebHello(channel) == -18:
                # An old 4xx taken for the NOOP's answer: its own reply
                # still comes, for the next drain.
                self._unsettled = True

    def _open(self) -> int:
        if self.channel is None:
            raise SessionClosed("Session", -15, "the session is closed")
        return self.channel

    def _fail(self, operation: str, result: int) -> ZebError:
        lib, channel = self._lib, self._open()
        # The reply buffer holds only what the failing step read, so a reply
        # found there belongs to this operation, never to an earlier one.
        reply = _native.response_text(lib, channel, self.encoding) if result in (-18, -9, -30, -31) else ""
        whole = _native.whole_reply(lib, channel, self.encoding) if reply else None
        text = _native.library_text(lib, channel, result)
        if reply and result in (-18, -9):
            text = text + " " + reply
        if result != -18:
            self._unsettled = True
        # The whole reply only when it is the one that ended in this line.
        whole_text = whole if whole and whole.rsplit("\n", 1)[-1] == reply else reply
        return make_error(operation, result, text, reply, whole_text)

    def _check(self, operation: str, result: int) -> int:
        self._pump_log()
        if result < 0:
            raise self._fail(operation, result)
        return result

    def _release(self) -> None:
        self._tls.discard()
        if self.channel is not None:
            _native.give_back(self.channel)
            self.channel = None
        self._pump_log()
        if self._log_temporary:
            shutil.rmtree(os.path.dirname(self._log_temporary), ignore_errors=True)
            self._log_temporary = None

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """QUIT and close the connection (and the log). Safe to call twice;
        any other method raises SessionClosed afterwards."""
        if self.channel is None:
            return
        try:
            # No NOOP to read past old lines first: QUIT ends them all.
            with _native.hold(self._lib, self.channel, self._profile):
                self._lib.zebSetInteger(self.channel, _native.SET_AUTO_CALL, 1)
                self._lib.zebClose(self.channel)
        finally:
            self._release()

    def quit(self) -> str:
        """Ends the session politely, as ftplib's quit: sends QUIT and
        returns its reply (every line, joined with "\\n"); a refused or
        failed QUIT raises, and the session is closed in any case."""
        channel = self._open()
        failure: Optional[ZebError] = None
        try:
            with _native.hold(self._lib, channel, self._profile):
                self._lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 1)
                result = self._lib.zebClose(channel)
            reply = self.reply_text
            if result < 0:
                failure = self._fail("quit", result)
        finally:
            self._release()
        if failure is not None:
            raise failure
        return reply

    @property
    def closed(self) -> bool:
        """True once the session has been closed."""
        return self.channel is None

    @property
    def reply(self) -> str:
        """The last reply line the server sent, without its line end."""
        return _native.response_text(self._lib, self._open(), self.encoding)

    @property
    def tls_info(self) -> str:
        """The control connection's TLS protocol and cipher (such as
        "TLSv1.3 TLS_AES_256_GCM_SHA384"); "" when it runs in the clear."""
        return _native.tls_info(self._lib, self._open())

    # ---- logging ------------------------------------------------------------
    def _open_log(self, path: str) -> None:
        if self._lib.zebSetString(self._open(), _native.STR_OPEN_LOG, os.fsencode(path)) < 0:
            raise LocalFileError("log", -28, "cannot create the log file %r" % path)
        self._log_offset = 0

    def set_debuglevel(self, level: int) -> None:
        """Sends the session's dialogue to the ``zeb32`` logger (at DEBUG):
        0 nothing, 1 commands, replies and failures, 2 every line of the
        library's log. The password never appears."""
        self.debuglevel = int(level)
        if self.debuglevel > 0 and self._log_path is None:
            directory = tempfile.mkdtemp(prefix="zeb32-log-")
            self._log_temporary = self._log_path = os.path.join(directory, "session.log")
            self._open_log(self._log_path)

    debug = set_debuglevel

    def _pump_log(self) -> None:
        """Passes the log lines written since the last look to the logger."""
        if self.debuglevel <= 0 or not self._log_path:
            return
        try:
            with open(self._log_path, "rb") as log:
                log.seek(self._log_offset)
                data = log.read()
        except OSError:
            return
        end = data.rfind(b"\n") + 1
        self._log_offset += end
        for raw in data[:end].split(b"\n"):
            line = raw.decode(self.encoding, "replace").rstrip("\r")
            if line and (self.debuglevel >= 2 or line.startswith(_LEVEL_ONE)):
                logger.debug("[%s ch%s] %s", self.host, self.channel, line)

    # ---- control commands -------------------------------------------------
    def noop(self) -> str:
        """Sends NOOP; returns the reply line."""
        with self._hold():
            self._check("noop", self._lib.zebHello(self._open()))
        return self.reply

    def cd(self, directory: PathLike) -> None:
        """Changes the server directory (CWD)."""
        with self._hold():
            self._check("cd", self._lib.zebSetServerDir(self._open(), self._bytes(directory)))

    def cwd(self, directory: PathLike) -> str:
        """Changes the server directory (CWD); returns the reply line."""
        self.cd(directory)
        return self.reply

    def pwd(self) -> str:
        """The server directory (PWD)."""
        buffer = ctypes.create_string_buffer(256)
        with self._hold():
            self._check("pwd", self._lib.zebGetServerDir(self._open(), buffer, 255))
        return buffer.value.decode(self.encoding, "replace")

    def mkdir(self, directory: PathLike) -> None:
        """Makes a server directory (MKD)."""
        with self._hold():
            self._check("mkdir", self._lib.zebMakeServerDir(self._open(), self._bytes(directory)))

    def mkd(self, directory: PathLike) -> str:
        """Makes a server directory (MKD); returns the name the server gave it."""
        self.mkdir(directory)
        reply = self.reply
        if reply.startswith("257") and '"' in reply:
            return reply.split('"', 2)[1]
        return os.fspath(directory)

    def rmdir(self, directory: PathLike) -> None:
        """Removes a server directory (RMD)."""
        with self._hold():
            self._check("rmdir", self._lib.zebDelServerDir(self._open(), self._bytes(directory)))

    def rmd(self, dirname: PathLike) -> str:
        """Removes a server directory (RMD); returns the reply, as ftplib's rmd."""
        self.rmdir(dirname)
        return self.reply_text

    def delete(self, name: PathLike) -> str:
        """Deletes a server file (DELE); returns the reply line."""
        with self._hold():
            self._check("delete", self._lib.zebDelFile(self._open(), self._bytes(name)))
        return self.reply

    def binary(self) -> None:
        """Binary transfers from now on (TYPE I)."""
        with self._hold():
            self._check("binary", self._lib.zebSetMode(self._open(), ord("B")))

    def ascii(self) -> None:
        """ASCII transfers from now on (TYPE A)."""
        with self._hold():
            self._check("ascii", self._lib.zebSetMode(self._open(), ord("A")))

    def sendcmd(self, cmd: str) -> str:
        """Sends a raw command; returns the reply, as ftplib does: every line
        of a multi-line reply, joined with "\\n". A 4xx or 5xx reply raises
        error_temp or error_perm."""
        with self._hold():
            self._check("sendcmd", self._lib.zebCommand(self._open(), self._bytes(cmd)))
        return self.reply_text

    def command(self, line: str) -> str:
        """Sends a raw command; returns the reply's last line (4xx/5xx raise)."""
        with self._hold():
            self._check("command", self._lib.zebCommand(self._open(), self._bytes(line)))
        return self.reply

    @property
    def reply_text(self) -> str:
        """The whole last reply: every line of a multi-line reply, joined with "\\n"."""
        whole = _native.whole_reply(self._lib, self._open(), self.encoding)
        return whole if whole is not None else self.reply

    def features(self) -> Dict[str, str]:
        """The server's features (FEAT, RFC 2389): each feature's name in
        upper case and its parameters ("" for none)."""
        return _native.parse_features(self.sendcmd("FEAT"))

    def voidcmd(self, cmd: str) -> str:
        """Sends a raw command and expects a 2xx reply (else error_reply); returns it."""
        reply = self.sendcmd(cmd)
        if not reply.startswith("2"):
            raise refusal("voidcmd", self.reply, reply)
        return reply

    def size(self, name: PathLike) -> Optional[int]:
        """The size of a server file in bytes (SIZE), or None when the reply holds no number."""
        reply = self.command("SIZE " + os.fspath(name))
        if reply.startswith("213"):
            text = reply[3:].strip()
            if text.isdigit():
                return int(text)
        return None

    def mtime(self, name: PathLike) -> Optional[datetime.datetime]:
        """The modification time of a server file (MDTM, RFC 3659) in UTC, or
        None when the reply holds no time."""
        return _native.parse_mdtm(self.command("MDTM " + os.fspath(name)))

    def rename(self, fromname: PathLike, toname: PathLike) -> str:
        """Renames a server file (RNFR, then RNTO); returns the last reply line."""
        reply = self.command("RNFR " + os.fspath(fromname))
        if not reply.startswith("3"):
            raise refusal("rename", reply, self.reply_text)
        return self.voidcmd("RNTO " + os.fspath(toname))

    # ---- listings ---------------------------------------------------------
    def list(self, path: Optional[PathLike] = None, names_only: bool = False) -> str:
        """The listing text (LIST, or NLST with names_only) as the server sent it."""
        kind = (1 if names_only else 0) + (2 if path is not None else 0)
        size = 1 << 16
        while True:
            buffer = ctypes.create_string_buffer(self._bytes(path) if path is not None else b"", size)
            with self._hold():
                result = self._lib.zebGetList(self._open(), kind, buffer, size)
            if result == _native.LIST_OVERFLOW and size < (1 << 28):
                size *= 8  # asked again with room to spare
                continue
            self._check("list", result)
            return buffer.raw[:result].decode(self.encoding, "replace")

    def names(self, path: Optional[PathLike] = None) -> List[str]:
        """The names of a directory (NLST) as a list."""
        return [line for line in _native.split_lines(self._listing(path, "NLST")) if line]

    def nlst(self, *args: str) -> List[str]:
        """The names of a directory (NLST), as ftplib's nlst: an argument is the directory."""
        return self.names(" ".join(args) if args else None)

    def mlsd(self, path: str = "", facts: Sequence[str] = ()) -> Iterator[Tuple[str, Dict[str, str]]]:
        """The entries of a directory from an MLSD listing (RFC 3659), as
        ftplib's mlsd: (name, facts) pairs, the fact names in lower case.
        ``facts`` asks the server for those facts first (OPTS MLST)."""
        if facts:
            self.sendcmd("OPTS MLST " + "".join(fact + ";" for fact in facts))
        return iter(_native.parse_machine_listing(self._listing(path or None, "MLSD")))

    def _listing(self, path: Optional[PathLike], verb: str) -> str:
        """The text of a LIST, NLST or MLSD listing."""
        if verb != "MLSD":
            return self.list(path, names_only=verb == "NLST")
        channel = self._open()
        if self._lib.zebSetInteger(channel, _native.SET_MACHINE_LISTING, 1) < 0:
            raise ZebError("mlsd", -1, "this libzeb32 has no MLSD listings")
        try:
            return self.list(path)
        finally:
            if self.channel is not None:
                self._lib.zebSetInteger(self.channel, _native.SET_MACHINE_LISTING, 0)

    def dir(self, *args: Any) -> None:
        """Passes the lines of a LIST to a callback (the last argument when
        it is callable, else print), as ftplib's dir."""
        callback: Callable[[str], object] = print
        if args and callable(args[-1]):
            callback, args = args[-1], args[:-1]
        path = " ".join(str(a) for a in args if a) or None
        for line in _native.split_lines(self._listing(path, "LIST")):
            callback(line)

    # ---- transfers --------------------------------------------------------
    def _drive(self, operation: str, armed: int, counter: int, report: Callable[[int], None]) -> None:
        """Runs an armed operation step by step (AutoCall off), calling
        report(bytes_so_far) after each step; abort() stops it."""
        lib, channel = self._lib, self._open()
        bytes_moved = _native.Counter()
        result = armed
        last, idle = -1, 0
        try:
            if result == 0:
                while True:
                    result = lib.zebDriver(channel)
                    before = bytes_moved.value
                    report(bytes_moved.update(lib.zebGetInteger(channel, counter)))
                    if result <= 0:
                        break
                    if self._abort_requested:
                        break
                    # A step that moved nothing (a reply or the data not
                    # there yet) is followed by a wait until the channel
                    # can step (or, with an older library, a short sleep
                    # growing to 2 ms) rather than by the next poll at once.
                    if result == last and bytes_moved.value == before:
                        idle = min(idle + 1, len(_IDLE_PAUSES) - 1)
                        _native.pause(lib, channel, _IDLE_PAUSES[idle])
                    else:
                        idle = 0
                    last = result
        finally:
            lib.zebSetInteger(channel, _native.SET_AUTO_CALL, 1)
        if self._abort_requested:
            self._abort_requested = False
            self._stop_transfer()
            raise ReplyError(operation, -31, "the transfer was aborted")
        self._check(operation, result)

    def _disarm(self) -> None:
        """Clears the one-shot resume and append requests: a transfer that
        failed before it used them must not pass them on to the next one."""
        for code in (_native.SET_APPEND_FLAG, _native.SET_RESTART_OFFSET, _native.SET_SEEK_OFFSET):
            self._lib.zebSetInteger(self._open(), code, 0)

    def _run(self, operation: str, function: Callable[[int, bytes], int], argument: bytes, counter: int,
             report: Optional[Callable[[int], None]]) -> None:
        # An abort() asked for outside a transfer stops nothing later.
        self._abort_requested = False
        try:
            with self._hold():
                if report is None:
                    self._check(operation, function(self._open(), argument))
                else:
                    self._lib.zebSetInteger(self._open(), _native.SET_AUTO_CALL, 0)
                    self._drive(operation, function(self._open(), argument), counter, report)
        except BaseException as error:
            if self.channel is not None:
                # A failed transfer may leave its data connection open (the
                # local file failed after the server's 150, a callback
                # raised): the server would go on sending into it and
                # answer nothing else.
                self._lib.zebAbort(self.channel)
                self._disarm()
                if not (isinstance(error, ZebError) and error.code == -18):
                    self._unsettled = True  # its answer to the cut transfer comes later
            raise

    def get(self, remote: PathLike, local: Optional[PathLike] = None, resume: bool = False,
            progress: Optional[ProgressCallback] = None) -> None:
        """Downloads remote into local (default: its last part, here). The
        bytes go to a new file beside it that replaces local only once the
        download is complete, so a failed download leaves an existing local
        file as it was; resume=True continues a partial local file in place
        instead. progress, when given, is
        called with the bytes received so far, every 256 KiB or quarter of a
        second and once at the end."""
        reporter = _native.Progress(progress, time.monotonic)
        self._get(remote, local, resume, reporter.update if progress else None)
        reporter.finish()

    def _get(self, remote: PathLike, local: Optional[PathLike], resume: bool,
             report: Optional[Callable[[int], None]], in_place: bool = False) -> None:
        remote = os.fspath(remote)
        local = os.fspath(local) if local is not None else remote.rsplit("/", 1)[-1]
        directory, name = os.path.split(os.path.abspath(local))
        channel = self._open()
        _native.check_local_target(local)
        self._check("get", self._lib.zebSetLocalDir(channel, os.fsencode(directory)))
        target = name
        if resume and os.path.exists(local) and os.path.getsize(local) > 0:
            offset = os.path.getsize(local)
            self._lib.zebSetInteger(channel, _native.SET_APPEND_FLAG, 1)
            _native.set_offset(self._lib, channel, _native.SET_RESTART_OFFSET, offset)
            _native.set_offset(self._lib, channel, _native.SET_SEEK_OFFSET, offset)
        elif not in_place:
            target = _native.partial_name(channel)
        argument = self._bytes(remote) + _native.SEPARATOR.encode() + os.fsencode(target)
        _native.finish_download(directory, target, name,
                                lambda: self._run("get", self._lib.zebGetFile, argument, _native.GET_FILE_BYTES_IN,
                                                  report))

    def put(self, local: PathLike, remote: Optional[PathLike] = None, append_from: Optional[int] = None,
            progress: Optional[ProgressCallback] = None) -> None:
        """Uploads local as remote (default: its own name; a remote name
        ending in "/" is a directory, where the file keeps its name). append_from=N
        sends the file from byte N with APPE, completing a partial upload.
        progress as for get()."""
        reporter = _native.Progress(progress, time.monotonic)
        self._put(local, remote, append_from, reporter.update if progress else None)
        reporter.finish()

    def _put(self, local: PathLike, remote: Optional[PathLike], append_from: Optional[int],
             report: Optional[Callable[[int], None]]) -> None:
        local = os.fspath(local)
        remote = _native.remote_name(local, remote)
        channel = self._open()
        # With an empty local directory the name is opened as given.
        self._lib.zebSetLocalDir(channel, b"")
        if append_from:
            self._lib.zebSetInteger(channel, _native.SET_APPEND_FLAG, 1)
            _native.set_offset(self._lib, channel, _native.SET_SEEK_OFFSET, int(append_from))
        argument = os.fsencode(os.path.abspath(local)) + _native.SEPARATOR.encode() + self._bytes(remote)
        self._run("put", self._lib.zebPutFile, argument, _native.GET_FILE_BYTES_OUT, report)

    # ---- ftplib's transfer calls ---------------------------------------------
    @staticmethod
    def _split(cmd: str, words: Tuple[str, ...]) -> str:
        verb, _, argument = cmd.strip().partition(" ")
        if verb.upper() not in words:
            raise ValueError("expected a %s command, got %r" % (" or ".join(words), cmd))
        return argument.strip()

    def retrbinary(self, cmd: str, callback: Callable[[bytes], object], blocksize: int = 8192,
                   rest: Optional[int] = None) -> str:
        """Downloads with ``cmd`` ("RETR name") in binary and passes the data
        to ``callback`` in blocks of at most ``blocksize`` bytes while it
        arrives (through a temporary file that is removed at the end);
        rest=N starts at byte N (REST). Returns the final reply (every line,
        joined with "\\n", as ftplib)."""
        name = self._split(cmd, ("RETR",))
        self.binary()
        self._stream_download(name, callback, blocksize, rest)
        return self.reply_text

    def retrlines(self, cmd: str, callback: Optional[Callable[[str], object]] = None) -> str:
        """Passes the lines of ``cmd`` ("RETR name", "LIST [path]", "NLST
        [path]", "MLSD [path]") to ``callback`` (default print) without their
        line ends, the file in ASCII type. Returns the final reply, as ftplib."""
        give: Callable[[str], object] = callback or print
        verb, _, argument = cmd.strip().partition(" ")
        if verb.upper() in ("LIST", "NLST", "MLSD"):
            text = self._listing(argument.strip() or None, verb.upper())
            for line in _native.split_lines(text):
                give(line)
            return self.reply_text
        name = self._split(cmd, ("RETR",))
        self.ascii()
        pending = bytearray()

        def lines(block: bytes) -> None:
            pending.extend(block)
            *complete, rest = pending.split(b"\n")
            for line in complete:
                give(line.rstrip(b"\r").decode(self.encoding, "replace"))
            pending[:] = rest

        try:
            with _native.text_line_ends(self._lib, self._open()):
                self._stream_download(name, lines, 65536, None)
            reply = self.reply_text  # the transfer's, not the TYPE's that follows
        finally:
            if self._binary_after_text:
                self.binary()
        if pending:
            give(pending.rstrip(b"\r").decode(self.encoding, "replace"))
        return reply

    def _stream_download(self, name: str, callback: Callable[[bytes], object], blocksize: int,
                         rest: Optional[int]) -> None:
        directory = tempfile.mkdtemp(prefix="zeb32-")
        spool = os.path.join(directory, "data")
        try:
            with open(spool, "wb"):
                pass
            with open(spool, "rb") as reader:
                def feed(_count: int) -> None:
                    while True:
                        block = reader.read(blocksize)
                        if not block:
                            return
                        callback(block)

                channel = self._open()
                if rest:
                    # Resume semantics: REST N, and the file is written from its start.
                    self._lib.zebSetInteger(channel, _native.SET_APPEND_FLAG, 1)
                    _native.set_offset(self._lib, channel, _native.SET_RESTART_OFFSET, int(rest))
                    self._lib.zebSetInteger(channel, _native.SET_SEEK_OFFSET, 0)
                self._get(name, spool, False, feed, in_place=True)
                feed(0)
        finally:
            shutil.rmtree(directory, ignore_errors=True)

    def storbinary(self, cmd: str, fp: IO[bytes], blocksize: int = 8192,
                   callback: Optional[Callable[[bytes], object]] = None, rest: Optional[int] = None) -> str:
        """Uploads what ``fp`` holds from its present position with ``cmd``
        ("STOR name" or "APPE name") in binary; ``callback`` gets each block as
        it has been sent. A stream is read to its end into a temporary file
        first. Returns the final reply, as ftplib."""
        if rest:
            raise ValueError("REST before STOR is not offered; upload the rest with 'APPE name'")
        self.binary()
        return self._stream_upload(cmd, fp, blocksize, callback, lines=False)

    def storlines(self, cmd: str, fp: IO[bytes], callback: Optional[Callable[[bytes], object]] = None) -> str:
        """Uploads the lines of ``fp`` with ``cmd`` ("STOR name" or "APPE
        name") in ASCII type, each line ended with CR LF. Returns the final reply, as ftplib."""
        self.ascii()
        try:
            with _native.text_line_ends(self._lib, self._open()):
                return self._stream_upload(cmd, fp, 8192, callback, lines=True)
        finally:
            if self._binary_after_text:
                self.binary()

    def _stream_upload(self, cmd: str, fp: IO[bytes], blocksize: int,
                       callback: Optional[Callable[[bytes], object]], lines: bool) -> str:
        verb = cmd.strip().partition(" ")[0].upper()
        name = self._split(cmd, ("STOR", "APPE"))
        directory = tempfile.mkdtemp(prefix="zeb32-")
        spool = os.path.join(directory, "data")
        try:
            with open(spool, "wb") as out:
                if lines:
                    # ftplib's rule: every line, the last one too, ends
                    # with CR LF; a lone CR or LF at its end is replaced.
                    for line in iter(fp.readline, b""):
                        if line[-2:] != b"\r\n":
                            line = (line[:-1] if line[-1:] in (b"\r", b"\n") else line) + b"\r\n"
                        out.write(line)
                else:
                    shutil.copyfileobj(fp, out, blocksize)
            with open(spool, "rb") as reader:
                told = [0]

                def sent(count: int) -> None:
                    while callback is not None and told[0] < count:
                        block = reader.read(min(blocksize, count - told[0]))
                        if not block:
                            return
                        told[0] += len(block)
                        callback(block)

                channel = self._open()
                if verb == "APPE":
                    self._lib.zebSetInteger(channel, _native.SET_APPEND_FLAG, 1)
                    self._lib.zebSetInteger(channel, _native.SET_SEEK_OFFSET, 0)
                self._put(spool, name, None, sent if callback else None)
                if callback is not None:
                    sent(os.path.getsize(spool))
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        return self.reply_text

    def abort(self) -> None:
        """Stops the transfer under way (call it from a callback of
        retrbinary, storbinary or a progress callback): its data connection
        is closed, the server's answers to the cut transfer are read past,
        and the call that ran the transfer raises error_reply."""
        self._open()
        self._abort_requested = True

    def _stop_transfer(self) -> None:
        lib, channel = self._lib, self._open()
        lib.zebAbort(channel)
        # The server answers the cut transfer on the control connection
        # (426, and 226 or 225 to some); those lines are let in, then read
        # past with the drain of a blocking NOOP, so that no later command
        # takes them for its own reply.
        sock = lib.zebGetInteger(channel, _native.GET_CONTROL_SOCK)
        if sock > 0:
            try:
                if select.select([sock], [], [], min(self.timeout or 1.0, 1.0))[0]:
                    time.sleep(0.05)  # the rest of the server's lines
            except (OSError, ValueError):
                pass
        self._unsettled = False
        if lib.zebHello(channel) == -18:
            # A late 426 taken for the NOOP's answer: the NOOP's own reply
            # follows, and the next operation reads past it.
            self._unsettled = True
