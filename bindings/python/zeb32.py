"""zeb32 from Python: a small ctypes module over the library's C interface.

    import zeb32
    with zeb32.Session("127.0.0.1", "user", password, port=2121) as ftp:
        ftp.mkdir("box")
        ftp.put("notes.txt", "box/notes.txt")
        print(ftp.list("box"))
        ftp.get("box/notes.txt", "copy.txt")

Every failure raises ZebError, which carries the library's code and text
(for a server's refusal the text ends with the server's reply line).

The library is found, in this order: zeb32.LIBRARY_PATH (set it before the
first Session), the environment variable ZEB32_LIBRARY, the file next to
this module (libzeb32.so, or ZEB32.DLL on Windows), the build tree of the
source checkout this module lives in, and the system's library path.
"""
import atexit
import ctypes
import ctypes.util
import os
import sys
import threading

__all__ = ["Session", "ZebError", "error_text", "LIBRARY_PATH", "CHANNELS"]

LIBRARY_PATH = None
CHANNELS = 32  # channels attached at the first Session: how many may be open at once

# zeb32.h codes used here.
_SET_CONNECT_WAIT, _SET_RESPONSE_WAIT, _SET_BLOCK_WAIT = 1, 3, 5
_SET_AUTO_CALL, _SET_SERVER_PORT, _SET_BLOCK_SIZE, _SET_PASSIVE_MODE = 6, 9, 11, 12
_SET_DATA_CONNECT_WAIT, _SET_APPEND_FLAG, _SET_NAME_SEPARATOR = 13, 15, 17
_SET_RESTART_OFFSET, _SET_SEEK_OFFSET = 18, 19
_GET_SERVER_CODE, _GET_FILE_BYTES_IN, _GET_FILE_BYTES_OUT = 3, 10, 12
_STR_RESPONSE_TEXT, _STR_OPEN_LOG = 18, 20
_SET_TLS_MODE, _SET_TLS_NO_VERIFY, _STR_TLS_CA, _STR_TLS_INFO = 140, 142, 145, 146
_TLS_MODES = {False: 0, None: 0, True: 1, "explicit": 1, "if-offered": 2, "implicit": 3}
_LIST_OVERFLOW = -32
# The separator of two-name transfer arguments: one that no path contains,
# so that Windows paths such as C:\x pass unsplit.
_SEPARATOR = "\x01"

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

_lock = threading.Lock()
_lib = None
_free_channels = []


class ZebError(Exception):
    """A failed operation: code is the library's (negative) result, text its
    message, server_code the code of the server's last reply (0 if none)."""

    def __init__(self, operation, code, text, server_code=0):
        super().__init__("%s: %s (code %d)" % (operation, text, code))
        self.operation = operation
        self.code = code
        self.text = text
        self.server_code = server_code


def _candidates():
    here = os.path.dirname(os.path.abspath(__file__))
    name = "ZEB32.DLL" if sys.platform == "win32" else "libzeb32.so"
    build = "win32" if sys.platform == "win32" else "posix"
    yield LIBRARY_PATH
    yield os.environ.get("ZEB32_LIBRARY")
    yield os.path.join(here, name)
    yield os.path.join(here, "..", "..", "build", build, "lib", name)
    yield ctypes.util.find_library("zeb32")


def _library():
    global _lib
    if _lib is not None:
        return _lib
    loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # __stdcall on Windows
    tried = []
    for path in _candidates():
        if not path:
            continue
        if os.path.sep in path and not os.path.exists(path):
            tried.append(path)
            continue
        lib = loader(path)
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


def _attach():
    """Attaches the library once, on first use; returns it."""
    lib = _library()
    if not _free_channels and not getattr(_attach, "done", False):
        result = lib.zebAttach(CHANNELS, 0)
        if result != 1:
            raise ZebError("zebAttach", result, "cannot attach the library")
        _free_channels.extend(range(CHANNELS - 1, -1, -1))
        _attach.done = True
        lib.zebSetInteger(0, _SET_NAME_SEPARATOR, ord(_SEPARATOR))
        # Fewer, larger upload blocks: one block moves per driver step.
        lib.zebSetInteger(0, _SET_BLOCK_SIZE, 8192)
        atexit.register(lib.zebRelease)
    return lib


def error_text(code, channel=0):
    """The library's text for an error code (attaches the library if needed)."""
    with _lock:
        lib = _attach()
    buffer = ctypes.create_string_buffer(512)
    lib.zebErrorText(channel, code, buffer, len(buffer))
    return buffer.value.decode("latin-1").rstrip("\r\n")


class Session:
    """One FTP session on a channel of its own; a context manager.

    Connects and logs on when created (anonymous when no user is given),
    then switches to binary transfers unless binary=False. passive=True
    (the default) uses PASV data connections, False PORT. timeout, in
    seconds, bounds the connection, each reply and each pause in the data.
    log names a file for the library's debug log of this session.

    tls, in the spirit of ftplib.FTP_TLS (but the whole session is
    protected from the login on): False (the default) plain FTP; True or
    "explicit" AUTH TLS, required (a server without it raises ZebError -40
    before the password is sent); "if-offered" AUTH TLS when the server
    offers it; "implicit" TLS from the first byte (give port=990). The
    server's certificate is always checked unless context says otherwise:
    context is None (the system's CAs), the path of a CA file or directory,
    or an ssl.SSLContext, of which only verify_mode is taken: CERT_NONE
    checks nothing (its CA files cannot be read back; pass a path for a CA
    of your own).
    """

    def __init__(self, host, user="anonymous", password="zeb32@", port=21, passive=True, binary=True,
                 timeout=None, log=None, encoding="utf-8", tls=False, context=None):
        self.encoding = encoding
        with _lock:
            self._lib = _attach()
            if not _free_channels:
                raise ZebError("Session", -8, "all %d channels are in use" % CHANNELS)
            self.channel = _free_channels.pop()
        try:
            lib, channel = self._lib, self.channel
            lib.zebSetInteger(channel, _SET_AUTO_CALL, 1)
            lib.zebSetInteger(channel, _SET_SERVER_PORT, port)
            lib.zebSetInteger(channel, _SET_PASSIVE_MODE, 1 if passive else 0)
            if timeout is not None:
                ms = int(timeout * 1000)
                for code in (_SET_CONNECT_WAIT, _SET_RESPONSE_WAIT, _SET_DATA_CONNECT_WAIT, _SET_BLOCK_WAIT):
                    lib.zebSetInteger(channel, code, ms)
            if log is not None and lib.zebSetString(channel, _STR_OPEN_LOG, self._bytes(log)) < 0:
                raise ZebError("log", -1, "cannot create the log file %r" % log)
            self._set_tls(tls, context)
            self._check("connect", lib.zebConnect(channel, self._bytes(host), self._bytes(user),
                                                    self._bytes(password)))
            if binary:
                self.binary()
        except BaseException:
            self._release()
            raise

    @property
    def tls_info(self):
        """The control connection's TLS protocol and cipher; "" without TLS."""
        buffer = ctypes.create_string_buffer(160)
        n = self._lib.zebGetString(self.channel, _STR_TLS_INFO, buffer, 159)
        return buffer.value.decode("ascii", "replace") if n > 0 else ""

    # ---- plumbing ---------------------------------------------------------
    def _set_tls(self, tls, context):
        if tls not in _TLS_MODES:
            raise ValueError("tls must be False, True, 'explicit', 'if-offered' or 'implicit'")
        lib, channel = self._lib, self.channel
        lib.zebSetInteger(channel, _SET_TLS_MODE, _TLS_MODES[tls])
        no_verify = 0
        ca = ""
        if context is None:
            pass
        elif isinstance(context, (str, bytes, os.PathLike)):
            ca = context
        elif hasattr(context, "verify_mode"):
            import ssl
            no_verify = 1 if context.verify_mode == ssl.CERT_NONE else 0
        else:
            raise TypeError("context must be None, a CA path or an ssl.SSLContext")
        lib.zebSetInteger(channel, _SET_TLS_NO_VERIFY, no_verify)
        lib.zebSetString(channel, _STR_TLS_CA, self._bytes(ca))

    def _bytes(self, text):
        return os.fsencode(text) if isinstance(text, os.PathLike) else str(text).encode(self.encoding)

    def _check(self, operation, result):
        if result < 0:
            raise ZebError(operation, result, error_text(result, self.channel),
                           self._lib.zebGetInteger(self.channel, _GET_SERVER_CODE))
        return result

    def _release(self):
        if self.channel is not None:
            with _lock:
                _free_channels.append(self.channel)
            self.channel = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """QUIT and close the connection (and the log). Safe to call twice."""
        if self.channel is None:
            return
        try:
            self._lib.zebSetInteger(self.channel, _SET_AUTO_CALL, 1)
            self._lib.zebClose(self.channel)
        finally:
            self._release()

    @property
    def reply(self):
        """The last reply line the server sent, without its line end."""
        buffer = ctypes.create_string_buffer(4097)
        self._lib.zebGetString(self.channel, _STR_RESPONSE_TEXT, buffer, 4096)
        return buffer.value.decode(self.encoding, "replace").rstrip("\r\n")

    # ---- control commands -------------------------------------------------
    def noop(self):
        self._check("noop", self._lib.zebHello(self.channel))

    def cd(self, directory):
        self._check("cd", self._lib.zebSetServerDir(self.channel, self._bytes(directory)))

    def pwd(self):
        buffer = ctypes.create_string_buffer(256)
        self._check("pwd", self._lib.zebGetServerDir(self.channel, buffer, 255))
        return buffer.value.decode(self.encoding, "replace")

    def mkdir(self, directory):
        self._check("mkdir", self._lib.zebMakeServerDir(self.channel, self._bytes(directory)))

    def rmdir(self, directory):
        self._check("rmdir", self._lib.zebDelServerDir(self.channel, self._bytes(directory)))

    def delete(self, name):
        self._check("delete", self._lib.zebDelFile(self.channel, self._bytes(name)))

    def binary(self):
        self._check("binary", self._lib.zebSetMode(self.channel, ord("B")))

    def ascii(self):
        self._check("ascii", self._lib.zebSetMode(self.channel, ord("A")))

    def command(self, line):
        """Sends a raw command; returns the server's (last) reply line."""
        self._check("command", self._lib.zebCommand(self.channel, self._bytes(line)))
        return self.reply

    # ---- listings ---------------------------------------------------------
    def list(self, path=None, names_only=False):
        """The listing text (LIST, or NLST with names_only) as the server sent it."""
        kind = (1 if names_only else 0) + (2 if path is not None else 0)
        size = 1 << 16
        while True:
            buffer = ctypes.create_string_buffer(self._bytes(path) if path is not None else b"", size)
            result = self._lib.zebGetList(self.channel, kind, buffer, size)
            if result == _LIST_OVERFLOW and size < (1 << 28):
                size *= 8  # asked again with room to spare
                continue
            self._check("list", result)
            return buffer.raw[:result].decode(self.encoding, "replace")

    def names(self, path=None):
        """The names of a directory (NLST) as a list."""
        return [line for line in self.list(path, names_only=True).splitlines() if line]

    # ---- transfers --------------------------------------------------------
    def _drive(self, operation, armed, counter, progress):
        """Runs an armed transfer step by step (AutoCall off), calling
        progress(bytes_so_far) after each step."""
        lib, channel = self._lib, self.channel
        try:
            result = armed
            if result == 0:
                while True:
                    result = lib.zebDriver(channel)
                    progress(lib.zebGetInteger(channel, counter))
                    if result <= 0:
                        break
        finally:
            lib.zebSetInteger(channel, _SET_AUTO_CALL, 1)
        if result < 0:
            lib.zebSetInteger(channel, _SET_APPEND_FLAG, 0)
            lib.zebSetInteger(channel, _SET_SEEK_OFFSET, 0)
        self._check(operation, result)

    def _run(self, operation, function, argument, counter, progress):
        if progress is None:
            self._check(operation, function(self.channel, argument))
        else:
            self._lib.zebSetInteger(self.channel, _SET_AUTO_CALL, 0)
            self._drive(operation, function(self.channel, argument), counter, progress)

    def get(self, remote, local=None, resume=False, progress=None):
        """Downloads remote into local (default: its last part, here).
        resume=True continues a partial local file. progress, when given,
        is called with the bytes received so far after each step."""
        local = os.fspath(local) if local is not None else remote.rsplit("/", 1)[-1]
        directory, name = os.path.split(os.path.abspath(local))
        self._check("get", self._lib.zebSetLocalDir(self.channel, os.fsencode(directory)))
        if resume and os.path.exists(local) and os.path.getsize(local) > 0:
            offset = os.path.getsize(local)
            self._lib.zebSetInteger(self.channel, _SET_APPEND_FLAG, 1)
            self._lib.zebSetInteger(self.channel, _SET_RESTART_OFFSET, offset)
            self._lib.zebSetInteger(self.channel, _SET_SEEK_OFFSET, offset)
        argument = self._bytes(remote) + _SEPARATOR.encode() + os.fsencode(name)
        self._run("get", self._lib.zebGetFile, argument, _GET_FILE_BYTES_IN, progress)

    def put(self, local, remote=None, append_from=None, progress=None):
        """Uploads local as remote (default: its own name). append_from=N
        sends the file from byte N with APPE, completing a partial upload."""
        local = os.fspath(local)
        if remote is None:
            remote = os.path.basename(local)
        # With an empty local directory the name is opened as given.
        self._lib.zebSetLocalDir(self.channel, b"")
        if append_from:
            self._lib.zebSetInteger(self.channel, _SET_APPEND_FLAG, 1)
            self._lib.zebSetInteger(self.channel, _SET_SEEK_OFFSET, int(append_from))
        argument = os.fsencode(os.path.abspath(local)) + _SEPARATOR.encode() + self._bytes(remote)
        self._run("put", self._lib.zebPutFile, argument, _GET_FILE_BYTES_OUT, progress)
