"""Loading libzeb32 and keeping its library-wide settings in order.

Most of the library's settings (the waits, the pauses, the upload block size)
are library-wide: one value for every channel, read by a channel whenever a
state arms its deadline. Sessions of this module each have their own, so the
module is the only one that writes them: ``hold`` puts a session's values in
force for one of its operations and keeps them there until it ends.
Operations whose values agree (the usual case: every session with the
defaults) run side by side on any number of threads; one whose values differ
waits until the other threads' operations have ended. An operation run from
another's callback on the same thread waits for nothing (``_Settings``).
"""
from __future__ import annotations

import atexit
import codecs
import collections
import datetime
import ctypes
import ctypes.util
import os
import sys
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

# zeb32.h codes used by the module.
SET_CONNECT_WAIT, SET_STATE_DELAY, SET_RESPONSE_WAIT, SET_BLOCK_DELAY, SET_BLOCK_WAIT = 1, 2, 3, 4, 5
SET_AUTO_CALL, SET_SLEEP_TIME, SET_SERVER_PORT, SET_CLOSE_DELAY, SET_BLOCK_SIZE = 6, 8, 9, 10, 11
SET_PASSIVE_MODE, SET_DATA_CONNECT_WAIT, SET_ADDRESS_CHOICE, SET_APPEND_FLAG = 12, 13, 14, 15
SET_NAME_SEPARATOR, SET_RESTART_OFFSET, SET_SEEK_OFFSET, SET_LINE_WAIT, SET_NON_BLOCKING = 17, 18, 19, 22, 23
SET_CLOSE_PAUSE, SET_LOGIN_PAUSE = 100, 101
SET_RESTART_OFFSET_HIGH, SET_SEEK_OFFSET_HIGH, SET_EXTENDED_MODE, SET_MACHINE_LISTING = 120, 121, 122, 123
SET_BULK_SIZE = 110
SET_TEXT_LINE_ENDS, SET_UTF8_NAMES, GET_SERVER_UTF8 = 171, 172, 173
SET_TLS_MODE, SET_TLS_PROTECT_DATA, SET_TLS_NO_VERIFY, STR_TLS_CA, STR_TLS_INFO = 140, 141, 142, 145, 146
STR_SERVER_IP, STR_LOCAL_IP, GET_ADDRESS_FAMILY = 19, 23, 125
GET_SERVER_CODE, GET_FILE_BYTES_IN, GET_FILE_BYTES_OUT, GET_CONTROL_SOCK = 3, 10, 12, 14
GET_VERSION, GET_BUILD = 20, 21
# What a channel driven by its caller waits for (the library answers -1 to
# these where it does not know them).
GET_WAIT_SOCKET, GET_WAIT_EVENTS, GET_WAIT_TIME = 160, 161, 162
STR_RESPONSE_TEXT, STR_OPEN_LOG, STR_ERROR_TEXT, STR_WHOLE_REPLY = 18, 20, 24, 130
LIST_OVERFLOW = -32

# The separator of two-name transfer arguments: one that no path contains,
# so that Windows paths such as C:\x pass unsplit.
SEPARATOR = "\x01"

_PROTOTYPES = {
    "zebAttach": 2, "zebRelease": 0, "zebDriver": 1, "zebAbort": 1, "zebClose": 1, "zebHello": 1,
    "zebSetInteger": 3, "zebGetInteger": 2, "zebSetMode": 2,
}
_TEXT_ARGS = {
    "zebConnect": [ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
    "zebSetServerDir": [ctypes.c_int32, ctypes.c_char_p],
    "zebDelFile": [ctypes.c_int32, ctypes.c_char_p],
    "zebDelServerDir": [ctypes.c_int32, ctypes.c_char_p],
    "zebMakeServerDir": [ctypes.c_int32, ctypes.c_char_p],
    "zebCommand": [ctypes.c_int32, ctypes.c_char_p],
    "zebGetFile": [ctypes.c_int32, ctypes.c_char_p],
    "zebPutFile": [ctypes.c_int32, ctypes.c_char_p],
    "zebSetLocalDir": [ctypes.c_int32, ctypes.c_char_p],
    "zebSetString": [ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p],
    "zebGetServerDir": [ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32],
    "zebGetLocalDir": [ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32],
    "zebGetList": [ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32],
    "zebGetString": [ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32],
    "zebErrorText": [ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32],
}

LIBRARY_NAME = "ZEB32.DLL" if sys.platform == "win32" else "libzeb32.so"

lock = threading.Lock()  # guards loading, attaching, the free channels and their waiters
_lib: Optional[ctypes.CDLL] = None
_attached = False
free_channels: List[int] = []
# zeb32.aio sessions waiting for a channel, first come first served: each an
# event loop and the future that receives the channel on that loop.
channel_waiters: "collections.deque[Tuple[Any, Any]]" = collections.deque()


def give_back(channel: int) -> None:
    """Returns a channel: to the first session still waiting for one (on
    its own event loop, whichever thread this runs on), else to the free
    ones. Handing it over directly keeps the order of the waiters: no
    session that comes later takes it first."""
    with lock:
        while channel_waiters:
            loop, future = channel_waiters.popleft()
            if future.done():
                continue  # cancelled or timed out while waiting
            try:
                loop.call_soon_threadsafe(_hand_over, future, channel)
            except RuntimeError:
                continue  # its loop has been closed
            return
        free_channels.append(channel)


def _hand_over(future: Any, channel: int) -> None:
    # On the waiter's loop: it may have given up since the channel left.
    if future.done():
        give_back(channel)
    else:
        future.set_result(channel)


def candidates(library_path: Optional[str], channels_hint: int = 0) -> Iterator[Optional[str]]:
    """Where the library is looked for, in order."""
    here = os.path.dirname(os.path.abspath(__file__))
    build = "win32" if sys.platform == "win32" else "posix"
    yield library_path
    yield os.environ.get("ZEB32_LIBRARY")
    yield os.path.join(here, LIBRARY_NAME)  # carried by the installed package
    yield os.path.join(here, "..", "..", "..", "build", build, "lib", LIBRARY_NAME)  # a source checkout
    yield ctypes.util.find_library("zeb32")
    if sys.platform != "win32":
        yield "libzeb32.so.2"  # the installed library by its soname, wherever the loader looks


def load(library_path: Optional[str]) -> ctypes.CDLL:
    """Loads the library once (the caller holds ``lock``)."""
    global _lib
    if _lib is not None:
        return _lib
    loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # type: ignore[attr-defined]
    tried = []
    for path in candidates(library_path):
        if not path:
            continue
        if os.path.sep in path and not os.path.exists(path):
            tried.append(path)
            continue
        try:
            lib = loader(path)
        except OSError:
            tried.append(path)
            continue
        for function, count in _PROTOTYPES.items():
            getattr(lib, function).argtypes = [ctypes.c_int32] * count
        for function, args in _TEXT_ARGS.items():
            getattr(lib, function).argtypes = args
        for function in list(_PROTOTYPES) + list(_TEXT_ARGS):
            getattr(lib, function).restype = ctypes.c_int32
        _lib = lib
        return lib
    raise OSError("zeb32: the library was not found (tried %s); set zeb32.LIBRARY_PATH or ZEB32_LIBRARY"
                  % ", ".join(tried or ["the system's library path"]))


_WAIT_SLICE_MS = 100  # the longest single wait of a stepped loop, so that abort() is seen soon
_waiter: List[Optional[Callable[..., int]]] = []  # zebWait once looked up; [None] where there is none


def pause(lib: ctypes.CDLL, channel: int, fallback: float, limit_ms: int = _WAIT_SLICE_MS) -> None:
    """Between two steps of a channel that moved nothing: sleeps until the
    channel can step (zebWait: its socket is ready or its time has come,
    at most limit_ms), or for ``fallback`` seconds with a library without
    that wait."""
    if not _waiter:
        wait = getattr(lib, "zebWait", None) if has_wait_interface(lib) else None
        if wait is not None:
            wait.argtypes = [ctypes.POINTER(ctypes.c_int32), ctypes.c_int32, ctypes.c_int32]
            wait.restype = ctypes.c_int32
        _waiter.append(wait)
    wait = _waiter[0]
    if wait is not None and wait((ctypes.c_int32 * 1)(channel), 1, max(0, limit_ms)) >= 0:
        return
    if fallback > 0:
        time.sleep(fallback)


def hang_up(lib: ctypes.CDLL, channel: int) -> None:
    """Drives a zebClose already started (AutoCall 0) for at most 100 ms:
    after a failed connect QUIT is sent where the socket takes it, and
    nobody waits long for its answer."""
    deadline = time.monotonic() + 0.1
    while lib.zebDriver(channel) > 0 and time.monotonic() < deadline:
        pause(lib, channel, 0.001, int((deadline - time.monotonic()) * 1000) + 1)


def has_wait_interface(lib: ctypes.CDLL) -> bool:
    """Whether the library tells what a channel waits for: an idle channel
    then names its events (0), where an older library answers -1."""
    return lib.zebGetInteger(0, GET_WAIT_EVENTS) >= 0 and lib.zebGetInteger(0, GET_WAIT_SOCKET) >= 0


def attach(library_path: Optional[str], channels: int) -> ctypes.CDLL:
    """Loads and attaches the library once, on first use (the caller holds ``lock``)."""
    global _attached
    lib = load(library_path)
    if not _attached:
        result = lib.zebAttach(channels, 0)
        if result != 1:
            raise RuntimeError("zeb32: zebAttach(%d) failed with %d" % (channels, result))
        free_channels.extend(range(channels - 1, -1, -1))
        _attached = True
        lib.zebSetInteger(0, SET_NAME_SEPARATOR, ord(SEPARATOR))
        atexit.register(lib.zebRelease)
    return lib


# ---- library-wide settings ---------------------------------------------------

# The designed values of the library-wide waits, in milliseconds.
DESIGNED_WAITS = {SET_CONNECT_WAIT: 60000, SET_RESPONSE_WAIT: 60000, SET_DATA_CONNECT_WAIT: 25000,
                  SET_BLOCK_WAIT: 60000, SET_LINE_WAIT: 5000}
# The designed pacing: the pauses the library was built with.
DESIGNED_PACING = {SET_STATE_DELAY: 0, SET_BLOCK_DELAY: 0, SET_CLOSE_DELAY: 50, SET_SLEEP_TIME: 10,
                   SET_CLOSE_PAUSE: 100, SET_LOGIN_PAUSE: 100, SET_BLOCK_SIZE: 1024}
# The module's default: no pauses, the largest upload blocks, and polls that
# sleep 1 ms instead of 10.
FAST_PACING = {SET_STATE_DELAY: 0, SET_BLOCK_DELAY: 0, SET_CLOSE_DELAY: 0, SET_SLEEP_TIME: 1,
               SET_CLOSE_PAUSE: 0, SET_LOGIN_PAUSE: 0, SET_BLOCK_SIZE: 8192}
# The bulk data path's chunk (ZEB_SET_BULK_SIZE, per channel): what the
# socket has is moved in one step of up to this many bytes.
BULK_CHUNK = 1 << 20

Profile = Tuple[Tuple[int, int], ...]


def profile(timeout: Optional[float], pacing: bool) -> Profile:
    """The library-wide values a session with these options needs."""
    values: Dict[int, int] = dict(DESIGNED_WAITS)
    if timeout is not None:
        ms = max(1, int(timeout * 1000))
        for code in (SET_CONNECT_WAIT, SET_RESPONSE_WAIT, SET_DATA_CONNECT_WAIT, SET_BLOCK_WAIT):
            values[code] = ms
        # The rest of a reply line is never awaited longer than the reply.
        values[SET_LINE_WAIT] = min(values[SET_LINE_WAIT], ms)
    values.update(DESIGNED_PACING if pacing else FAST_PACING)
    return tuple(sorted(values.items()))


class _Settings:
    """The library-wide values in force and the operations that rely on them.

    Each thread keeps a stack of the operations it runs: an operation's
    callback (a progress callback, retrbinary's) may run an operation of
    another session with other values. That inner operation does not wait
    for the outer one of its own thread, which is paused meanwhile; it waits
    only for other threads, and the outer operation's values come back when
    it ends."""

    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._current: Dict[int, int] = {}
        self._profile: Optional[Profile] = None
        self._stacks: Dict[int, List[Tuple[ctypes.CDLL, int, Profile]]] = {}

    def _apply(self, lib: ctypes.CDLL, channel: int, wanted: Profile) -> None:
        for code, value in wanted:
            if self._current.get(code) != value:
                lib.zebSetInteger(channel, code, value)
                self._current[code] = value
        self._profile = wanted

    def _others_busy(self, me: int) -> bool:
        return any(stack for thread, stack in self._stacks.items() if thread != me)

    def acquire(self, lib: ctypes.CDLL, channel: int, wanted: Profile, wait: bool = True) -> bool:
        """Puts ``wanted`` in force and counts one more operation relying on
        it; waits while other threads' operations rely on other values (or,
        with wait=False, returns False at once)."""
        me = threading.get_ident()
        with self._changed:
            while self._profile != wanted and self._others_busy(me):
                if not wait:
                    return False
                self._changed.wait()
            if self._profile != wanted:
                self._apply(lib, channel, wanted)
            self._stacks.setdefault(me, []).append((lib, channel, wanted))
            return True

    def release(self) -> None:
        me = threading.get_ident()
        with self._changed:
            stack = self._stacks[me]
            stack.pop()
            if stack:
                lib, channel, outer = stack[-1]
                if outer != self._profile:
                    # The outer operation goes on with its own values, once
                    # no other thread relies on the inner ones.
                    while self._others_busy(me):
                        self._changed.wait()
                    self._apply(lib, channel, outer)
            else:
                del self._stacks[me]
            self._changed.notify_all()


settings = _Settings()


class hold:
    """Context manager: the session's library-wide values stay in force for
    the operation inside it."""

    def __init__(self, lib: ctypes.CDLL, channel: int, wanted: Profile) -> None:
        self._args = (lib, channel, wanted)

    def __enter__(self) -> None:
        settings.acquire(*self._args)

    def __exit__(self, *exc: object) -> None:
        settings.release()


# ---- small readers -------------------------------------------------------------


def response_text(lib: ctypes.CDLL, channel: int, encoding: str) -> str:
    """The reply line read in the channel's last step, without its line end."""
    buffer = ctypes.create_string_buffer(4097)
    lib.zebGetString(channel, STR_RESPONSE_TEXT, buffer, 4096)
    return buffer.value.decode(encoding, "replace").rstrip("\r\n")


def library_text(lib: ctypes.CDLL, channel: int, code: int) -> str:
    """The library's own text for ``code``, without the reply that the texts
    of some codes carry."""
    buffer = ctypes.create_string_buffer(512)
    lib.zebErrorText(channel, code, buffer, len(buffer))
    text = buffer.value.decode("latin-1").rstrip("\r\n")
    # zebErrorText appends the channel's last reply line to some texts; the
    # module reports that line separately, and only when it belongs to the
    # failing operation.
    for base in ("FTP server returned error.", "Error attempting to connect."):
        if text.startswith(base):
            return base
    return text


class Counter:
    """A 32-bit byte counter of the library read as the unbounded count it
    stands for (the library's counters wrap above 2 GiB)."""

    def __init__(self) -> None:
        self._raw = 0
        self.value = 0

    def update(self, raw: int) -> int:
        raw &= 0xFFFFFFFF
        self.value += (raw - self._raw) & 0xFFFFFFFF
        self._raw = raw
        return self.value


class Progress:
    """Calls ``callback(bytes_so_far)`` at a sensible rate: when at least
    ``step`` bytes more have moved, or ``interval`` seconds have passed with
    some bytes moved, and once more at the end; never twice with the same
    count."""

    STEP = 256 * 1024
    INTERVAL = 0.25

    def __init__(self, callback: Optional[Callable[[int], object]], clock: Callable[[], float]) -> None:
        self._callback = callback
        self._clock = clock
        self._told = 0
        self._told_at = clock()
        self._told_any = False
        self._seen = 0

    def finish(self) -> None:
        """The call at the end, with the last count seen."""
        self.update(self._seen, final=True)

    def update(self, count: int, final: bool = False) -> None:
        self._seen = count
        if self._callback is None or (count == self._told and self._told_any):
            return
        now = self._clock()
        if final or count - self._told >= self.STEP or (count > self._told and now - self._told_at >= self.INTERVAL):
            self._told, self._told_at, self._told_any = count, now, True
            self._callback(count)


# The system's error numbers of a failed connect and the Windows Sockets
# numbers the library reports for them.
_WINSOCK = {}
for _name, _code in (("ECONNREFUSED", 10061), ("ECONNRESET", 10054), ("ETIMEDOUT", 10060),
                     ("EHOSTUNREACH", 10065), ("ENETUNREACH", 10051), ("EACCES", 10013),
                     ("EADDRNOTAVAIL", 10049), ("ECONNABORTED", 10053), ("ENETDOWN", 10050)):
    import errno as _errno_module
    if hasattr(_errno_module, _name):
        _WINSOCK[getattr(_errno_module, _name)] = _code


def winsock_code(number: int) -> int:
    """The Windows Sockets number for a system error number of a socket."""
    return _WINSOCK.get(number, 10000 + number if number < 10000 else number)


_HIGH_WORD = {SET_RESTART_OFFSET: SET_RESTART_OFFSET_HIGH, SET_SEEK_OFFSET: SET_SEEK_OFFSET_HIGH}


def set_offset(lib: ctypes.CDLL, channel: int, code: int, offset: int) -> None:
    """Sets the REST value or the local file position, also beyond 2 GiB:
    the 32-bit code takes the low word (as a signed number), its high-word
    code the bits above."""
    low = offset & 0xFFFFFFFF
    lib.zebSetInteger(channel, code, low - (1 << 32) if low >= 1 << 31 else low)
    if offset >= 1 << 31:
        if lib.zebSetInteger(channel, _HIGH_WORD[code], offset >> 32) < 0:
            raise ValueError("this libzeb32 takes no offsets beyond 2 GiB")


def split_lines(text: str) -> List[str]:
    """The lines of a listing, split where FTP ends a line: at CR LF or a
    lone LF, never at the other characters that str.splitlines takes for
    line ends (VT, FF, 0x1c-0x1e, NEL, U+2028, U+2029), which a name may
    hold. A lone CR stays part of its line; no empty last line."""
    lines = [line[:-1] if line.endswith("\r") else line for line in text.split("\n")]
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def parse_machine_listing(text: str) -> List[Tuple[str, Dict[str, str]]]:
    """The (name, facts) pairs of an MLSD listing: each line is facts
    ("type=file;size=12;") a blank and the name, which may hold blanks."""
    entries = []
    for line in split_lines(text):
        if not line.strip():
            continue
        facts_text, _, name = line.partition(" ")
        facts: Dict[str, str] = {}
        for fact in facts_text.split(";"):
            key, equals, value = fact.partition("=")
            if equals:
                facts[key.lower()] = value
        entries.append((name, facts))
    return entries


def set_extended(lib: ctypes.CDLL, channel: int, epsv: bool) -> None:
    """EPSV and EPRT first (with PASV and PORT where the server refuses
    them), or PASV and PORT only."""
    if lib.zebSetInteger(channel, SET_EXTENDED_MODE, 2 if epsv else 0) < 0 and epsv:
        raise ValueError("this libzeb32 has no EPSV and EPRT")


def set_bulk(lib: ctypes.CDLL, channel: int, on: bool) -> None:
    """The bulk data path (the default of the module), or the library's
    designed step (with pacing=True). A library without the memory for it
    (-5) or without the path at all keeps the designed step."""
    lib.zebSetInteger(channel, SET_BULK_SIZE, BULK_CHUNK if on else 0)


def set_utf8_names(lib: ctypes.CDLL, channel: int, encoding: str) -> None:
    """Names are UTF-8 when the session's encoding is: the library then opens
    local files by their UTF-8 names on Windows too and, after the login,
    asks the server for UTF-8 names (OPTS UTF8 ON where FEAT lists UTF8).
    Set for every session, as a channel keeps what the last one set; a
    library without the setting answers -1 and goes on as before."""
    try:
        utf8 = codecs.lookup(encoding).name == "utf-8"
    except LookupError:
        utf8 = False
    lib.zebSetInteger(channel, SET_UTF8_NAMES, 1 if utf8 else 0)


class text_line_ends:
    """Context manager: the library converts line ends for the TYPE A
    transfer inside it (CR LF on the wire, the local line end in the
    file), and stops afterwards, so that get and put move bytes as they
    are. A library without the setting moves them as they are throughout;
    the module's text calls read and write CR LF lines either way."""

    def __init__(self, lib: ctypes.CDLL, channel: int) -> None:
        self._lib, self._channel = lib, channel

    def __enter__(self) -> None:
        self._lib.zebSetInteger(self._channel, SET_TEXT_LINE_ENDS, 1)

    def __exit__(self, *exc: object) -> None:
        self._lib.zebSetInteger(self._channel, SET_TEXT_LINE_ENDS, 0)


# tls= of the sessions and the library's ZEB_SET_TLS_MODE values.
TLS_MODES = {False: 0, None: 0, "off": 0, True: 1, "explicit": 1, "explicit-if-offered": 2, "implicit": 3}


def tls_port(tls: object, port: Optional[int]) -> int:
    """The server port: as given, else 990 for implicit TLS and 21 otherwise."""
    if port is not None:
        return port
    return 990 if tls == "implicit" else 21


class TlsChoice:
    """A session's TLS settings, checked before anything is sent: the mode
    (tls=), the CAs to trust and whether the certificate is checked at all.

    context is an ssl.SSLContext: verify_mode CERT_NONE checks nothing; the
    CA certificates it holds (load_verify_locations, cadata) are handed to
    the library in a private PEM file kept for the session's life; a context
    that holds none (ssl.create_default_context() loads the system's store
    only when asked) means the system's store. The library checks the host
    name whenever it checks the certificate, whatever check_hostname says.
    cafile and verify are the same choice without a context."""

    def __init__(self, tls: object, context: Any, cafile: Any, verify: bool) -> None:
        if isinstance(tls, str) and tls not in TLS_MODES or not isinstance(tls, (str, bool, type(None))):
            raise ValueError("tls must be False, True, 'explicit', 'explicit-if-offered' or 'implicit'")
        self.mode = TLS_MODES[tls]
        self.verify = bool(verify)
        self.ca = os.fspath(cafile) if cafile is not None else ""
        self._folder: Optional[str] = None
        if context is None:
            return
        if not hasattr(context, "get_ca_certs") or not hasattr(context, "verify_mode"):
            raise TypeError("context must be an ssl.SSLContext (or None)")
        if cafile is not None:
            raise ValueError("give the CAs in context or in cafile, not both")
        import ssl
        self.verify = self.verify and context.verify_mode != ssl.CERT_NONE
        certificates = context.get_ca_certs(binary_form=True)
        if self.verify and certificates:
            import tempfile
            self._folder = tempfile.mkdtemp(prefix="zeb32-ca-")
            self.ca = os.path.join(self._folder, "ca.pem")
            with open(self.ca, "w", encoding="ascii") as out:
                out.writelines(ssl.DER_cert_to_PEM_cert(der) for der in certificates)

    def apply(self, lib: ctypes.CDLL, channel: int) -> None:
        """Every setting, also the defaults: a channel keeps what the last
        session on it set."""
        lib.zebSetInteger(channel, SET_TLS_MODE, self.mode)
        lib.zebSetInteger(channel, SET_TLS_PROTECT_DATA, 1)  # a PROT C of an earlier session ends with it
        lib.zebSetInteger(channel, SET_TLS_NO_VERIFY, 0 if self.verify else 1)
        ca = os.fsencode(self.ca) if self.ca else b""
        lib.zebSetString(channel, STR_TLS_CA, ca)

    def discard(self) -> None:
        """Removes the private CA file of a context."""
        if self._folder is not None:
            import shutil
            shutil.rmtree(self._folder, ignore_errors=True)
            self._folder = None


def tls_info(lib: ctypes.CDLL, channel: int) -> str:
    """The control connection's TLS protocol and cipher; "" without TLS."""
    buffer = ctypes.create_string_buffer(256)
    n = lib.zebGetString(channel, STR_TLS_INFO, buffer, 255)
    return buffer.value.decode("ascii", "replace") if n > 0 else ""


def partial_name(channel: int) -> str:
    """The name, beside the local file, under which a download arrives. It is
    short, since the library cuts names at 255 characters, and one channel
    runs one download at a time."""
    return ".zeb32-%d-%d.part" % (os.getpid(), channel)


def discard(directory: str, target: str) -> None:
    """Removes what a failed download left under its partial name."""
    try:
        os.remove(os.path.join(directory, target))
    except OSError:
        pass


def put_in_place(directory: str, target: str, name: str) -> None:
    """Puts a complete download in place of the local file."""
    try:
        os.replace(os.path.join(directory, target), os.path.join(directory, name))
    except OSError as error:
        discard(directory, target)
        from ._errors import LocalFileError
        raise LocalFileError("get", -28, "Cannot open file. %s" % error) from error


def finish_download(directory: str, target: str, name: str, run: Callable[[], object]) -> None:
    """Runs a download into ``target`` and puts it in place of ``name``; a
    failed one leaves ``name`` alone and removes what arrived."""
    if target == name:
        run()
        return
    try:
        run()
    except BaseException:
        discard(directory, target)
        raise
    put_in_place(directory, target, name)


def check_local_target(local: str) -> None:
    """A download's local name must not be a directory: refused before any traffic."""
    if os.path.isdir(local):
        from ._errors import LocalFileError
        raise LocalFileError("get", -28, "Cannot open file. %r is a directory" % local)


def remote_name(local: str, remote: "Optional[object]") -> str:
    """The remote name of an upload: the local file's own name when none is
    given, and kept inside the directory that a name ending in "/" gives."""
    base = os.path.basename(local)
    if remote is None:
        return base
    text = os.fspath(remote) if isinstance(remote, os.PathLike) else str(remote)
    return text + base if text.endswith("/") else text


def whole_reply(lib: ctypes.CDLL, channel: int, encoding: str) -> Optional[str]:
    """Every line of the last reply, joined with "\\n" and without line ends
    (as ftplib's sendcmd gives it); None where the library cannot tell."""
    buffer = ctypes.create_string_buffer(65537)
    length = lib.zebGetString(channel, STR_WHOLE_REPLY, buffer, 65536)
    if length <= 0 or buffer.value == b"?":
        return None
    return "\n".join(line.rstrip("\r") for line in buffer.value.decode(encoding, "replace").split("\n") if line)


def parse_mdtm(reply: str) -> Optional[datetime.datetime]:
    """The time of a 213 reply to MDTM ("213 20261224120000" or with a
    fraction of a second), in UTC; None for any other reply."""
    if not reply.startswith("213"):
        return None
    text = reply[3:].strip()
    whole, _, fraction = text.partition(".")
    if len(whole) != 14 or not whole.isdigit() or (fraction and not fraction.isdigit()):
        return None
    try:
        stamp = datetime.datetime.strptime(whole, "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return None
    if fraction:
        stamp = stamp.replace(microsecond=int((fraction + "000000")[:6]))
    return stamp


def parse_features(text: str) -> Dict[str, str]:
    """The features of a FEAT reply (RFC 2389): the lines between the first
    and the last, each a feature name and its parameters."""
    features: Dict[str, str] = {}
    for line in text.split("\n")[1:-1]:
        name, _, parameters = line.strip().partition(" ")
        if name:
            features[name.upper()] = parameters.strip()
    return features
