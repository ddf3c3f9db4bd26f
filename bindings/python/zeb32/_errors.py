"""The exceptions of the module.

They follow ftplib's shape, so that code written for it ports with its
``except`` clauses: a server's refusal raises ``error_temp`` (4xx) or
``error_perm`` (5xx) with the reply line; an unexpected reply ``error_reply``;
a network failure an ``OSError`` subclass (``ConnectionRefusedError``,
``TimeoutError``, ...; a hang-up of the server also an ``EOFError``, as
ftplib raises then); ``all_errors`` catches them all. The four reply
errors are subclasses of the standard library's (``except ftplib.error_perm``
catches them), and like those their ``str()`` is the server's reply.
"""
from __future__ import annotations

import errno as _errno
import ftplib as _ftplib
from typing import Dict, Optional, Tuple, Type


class ZebError(Exception):
    """Every failure of the module. ``operation`` names what failed, ``code``
    is the library's (negative) result, ``text`` the library's text for it
    (for a refusal it ends with the reply line), ``reply`` the server's reply
    line that caused the failure (empty when the failure was not the
    server's answer to this operation: never a reply to an earlier one) and
    ``server_code`` that reply's code (0 without one); ``whole_reply`` every
    line of that reply, joined with "\\n" (the reply line when it was one)."""

    def __init__(self, operation: str, code: int, text: str, reply: str = "", whole_reply: str = "") -> None:
        self.operation = operation
        self.code = code
        self.text = text
        self.reply = reply
        self.whole_reply = whole_reply or reply
        self.server_code = _reply_code(reply)
        super().__init__(*self._arguments())

    @property
    def message(self) -> str:
        """The whole message: operation, text, reply and code."""
        detail = self.text if not self.reply or self.reply in self.text else self.text + " " + self.reply
        return "%s: %s (code %d)" % (self.operation, detail, self.code)

    def _arguments(self) -> Tuple[object, ...]:
        return (self.message,)

    def __str__(self) -> str:
        return self.message


class _ReplyFirst(ZebError):
    """An error that the server's reply caused: as ftplib's, its ``str()``
    and its only argument are that reply (``message`` still names the
    operation and the library's code)."""

    def _arguments(self) -> Tuple[object, ...]:
        return (self.whole_reply,) if self.reply else (self.message,)

    def __str__(self) -> str:
        return self.whole_reply if self.reply else self.message


class ServerError(_ReplyFirst):
    """The server refused the operation; ``reply`` is its reply line."""


class TemporaryError(ServerError, _ftplib.error_temp):
    """A refusal with a 4xx reply: trying again later may succeed (ftplib's ``error_temp``)."""


class PermanentError(ServerError, _ftplib.error_perm):
    """A refusal with a 5xx reply (ftplib's ``error_perm``)."""


class ReplyError(ServerError, _ftplib.error_reply):
    """A reply that the operation did not expect, such as a 1xx or 3xx to a
    command that must end with 2xx (ftplib's ``error_reply``)."""


class ProtocolError(_ReplyFirst, _ftplib.error_proto):
    """The server's reply could not be understood, such as a PASV reply
    without a port (ftplib's ``error_proto``)."""


class NetworkError(ZebError, OSError):
    """The connection failed: an ``OSError`` whose ``errno`` is the system's
    number for the socket error where there is one."""

    def _arguments(self) -> Tuple[object, ...]:
        number = _ERRNO.get(-self.code)
        return (number, self.message) if number is not None else (self.message,)


class ConnectionRefused(NetworkError, ConnectionRefusedError):
    """The server's host refused the connection."""


class ConnectionReset(NetworkError, ConnectionResetError):
    """The server reset the connection."""


class ConnectionClosed(NetworkError, ConnectionAbortedError, EOFError):
    """The server closed the connection before the operation ended. Also an
    ``EOFError``, which is what ftplib raises when the server hangs up, so
    that an ``except EOFError`` written for it still catches the case."""


class Timeout(NetworkError, TimeoutError):
    """A wait of the session's ``timeout`` passed without the server's answer."""


class LocalFileError(ZebError, OSError):
    """A local file could not be opened, read or written."""


class SessionClosed(ZebError, ValueError):
    """An operation on a session after ``close()`` (like I/O on a closed file)."""


error_reply = ReplyError
error_temp = TemporaryError
error_perm = PermanentError
error_proto = ProtocolError
Error = ZebError
all_errors: Tuple[Type[BaseException], ...] = (ZebError, OSError, EOFError)

# Windows Sockets numbers (the library's socket codes, negated) and the
# system's numbers for the same failure.
_ERRNO: Dict[int, int] = {
    10004: _errno.EINTR, 10013: _errno.EACCES, 10024: _errno.EMFILE, 10035: _errno.EWOULDBLOCK,
    10038: _errno.ENOTSOCK, 10048: _errno.EADDRINUSE, 10049: _errno.EADDRNOTAVAIL,
    10050: _errno.ENETDOWN, 10051: _errno.ENETUNREACH, 10052: _errno.ENETRESET,
    10053: _errno.ECONNABORTED, 10054: _errno.ECONNRESET, 10055: _errno.ENOBUFS,
    10057: _errno.ENOTCONN, 10058: _errno.ESHUTDOWN, 10060: _errno.ETIMEDOUT,
    10061: _errno.ECONNREFUSED, 10064: _errno.EHOSTDOWN, 10065: _errno.EHOSTUNREACH,
    22: _errno.ETIMEDOUT, 26: _errno.ETIMEDOUT, 27: _errno.ETIMEDOUT,
}

_BY_CODE: Dict[int, Type[ZebError]] = {
    -1: ConnectionClosed, -7: NetworkError, -9: NetworkError, -10: NetworkError, -12: NetworkError,
    -13: NetworkError, -14: NetworkError, -16: NetworkError, -20: NetworkError, -21: NetworkError,
    -22: Timeout, -25: NetworkError, -26: Timeout, -27: Timeout, -28: LocalFileError,
    -29: LocalFileError, -30: ProtocolError, -31: ProtocolError,
    -10053: ConnectionClosed, -10054: ConnectionReset, -10060: Timeout, -10061: ConnectionRefused,
}


def _reply_code(reply: str) -> int:
    return int(reply[:3]) if len(reply) >= 3 and reply[:3].isdigit() else 0


def make_error(operation: str, code: int, text: str, reply: str = "", whole_reply: str = "") -> ZebError:
    """The exception for a failed operation's result."""
    if code == -18:
        server = _reply_code(reply)
        kind: Type[ZebError] = TemporaryError if 400 <= server < 500 else \
            PermanentError if 500 <= server < 600 else ReplyError
    else:
        kind = _BY_CODE.get(code) or (NetworkError if code <= -10000 else ZebError)
    return kind(operation, code, text, reply, whole_reply)


def refusal(operation: str, reply: str, whole_reply: str = "") -> ZebError:
    """The exception for a reply that the operation did not accept (the
    last line in ``reply``, every line in ``whole_reply``)."""
    if _reply_code(reply) >= 400:
        return make_error(operation, -18, "FTP server returned error.", reply, whole_reply)
    return ReplyError(operation, -18, "unexpected reply.", reply, whole_reply)


def errno_of(code: int) -> Optional[int]:
    """The system's error number for a library socket code, if there is one."""
    return _ERRNO.get(-code)
