"""Python's ftplib over zeb32: ``from zeb32 import ftplib`` and a script
written for the standard library's module runs unchanged.

    from zeb32 import ftplib
    with ftplib.FTP("127.0.0.1", "user", password) as ftp:
        ftp.cwd("pub")
        print(ftp.nlst())
        with open("big.iso", "wb") as out:
            ftp.retrbinary("RETR big.iso", out.write)

``FTP`` and ``FTP_TLS`` take ftplib's arguments and give its return values
(``connect`` the greeting, ``login``, ``cwd``, ``rmd``, ``rename``,
``delete``, ``quit`` and the transfers the server's reply, ``pwd`` and
``mkd`` the directory, ``size`` a number, ``nlst`` names, ``mlsd``
(name, facts) pairs). The exceptions are the standard library's subclasses
(``except ftplib.error_perm`` written for either module catches them), and
``str(error)`` is the server's reply as there.

Where the two differ, and why:

- The library runs each data connection itself, so no data socket can be
  handed out: ``transfercmd``, ``ntransfercmd`` and ``makeport`` raise
  NotImplementedError, as do the calls that read or write the control
  connection line by line (``putcmd``, ``getresp``, ...); use the
  transfer calls and ``sendcmd``/``voidcmd``.
- An upload never starts with REST (the library's uploads go on after what
  the server has with APPE): ``storbinary(..., rest=N)`` raises ValueError;
  send the rest with ``storbinary("APPE name", fp)`` from position N.
- ``FTP_TLS`` protects the control connection from the greeting on (AUTH
  TLS is sent by ``connect``; ``auth()`` returns its reply), and its data
  connections from the start, resuming the control connection's TLS session
  as servers such as vsftpd require; ``prot_p()`` says so again, ``prot_c()``
  turns the protection off. With ``context=None`` the server's certificate
  is checked against the system's CAs (ftplib's default context checks
  nothing); pass an unverified context to check nothing.
- ``source_address`` can only name the address the system would choose
  anyway (the library binds no local address): any other address or a
  port raises NotImplementedError before anything is sent.
- ``set_debuglevel`` sends the dialogue to the ``zeb32`` logger, never the
  password, rather than printing it.
- Every wait is bounded: ``timeout=None`` means the library's designed
  waits (60 s for a reply), not a wait without end.
"""
from __future__ import annotations

import ftplib as _stdlib
import socket
import ssl
from typing import IO, Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from . import Session, _attach, _native
from ._errors import ProtocolError, ZebError, all_errors, error_perm, error_proto, error_reply, error_temp, refusal

__all__ = ["FTP", "error_reply", "error_temp", "error_perm", "error_proto", "all_errors", "FTP_TLS"]

Error = _stdlib.Error
FTP_PORT = 21
MAXLINE = 8192
CRLF = "\r\n"
B_CRLF = b"\r\n"
MSG_OOB = 0x1
parse150 = _stdlib.parse150
parse227 = _stdlib.parse227
parse229 = _stdlib.parse229
parse257 = _stdlib.parse257


def print_line(line: str) -> None:
    """The default callback of retrlines: prints the line."""
    print(line)


_UNSET_TIMEOUT = -999  # connect's "keep the timeout given to the constructor", as ftplib's
_NO_DATA_SOCKET = ("%s: zeb32 runs the data connection itself and cannot hand it over as a socket; "
                   "use retrbinary, retrlines, storbinary or storlines (or zeb32.Session.get and put)")
_NO_LINE_CALLS = ("%s: zeb32 reads and writes the control connection itself; "
                  "use sendcmd or voidcmd, which send a command and return its reply")


class _ControlEnd:
    """What ftplib code asks of ``ftp.sock``: the two ends' addresses."""

    def __init__(self, ftp: "FTP") -> None:
        self._ftp = ftp

    @property
    def family(self) -> int:
        """socket.AF_INET or socket.AF_INET6, the control connection's family."""
        return self._ftp.af

    def getpeername(self) -> Tuple[str, int]:
        """The server's address and port."""
        return (self._ftp._address(_native.STR_SERVER_IP), self._ftp.port)

    def getsockname(self) -> Tuple[str, int]:
        """The local address of the control connection (port 0: not known here)."""
        return (self._ftp._address(_native.STR_LOCAL_IP), 0)


class FTP(Session):
    """ftplib.FTP on a zeb32 channel: FTP(host, user, passwd, acct, timeout,
    source_address, encoding=) connects when a host is given and logs on
    when a user is; otherwise call connect() and login()."""

    debugging = 0
    host = ""
    port = FTP_PORT
    maxline = MAXLINE
    welcome: Optional[str] = None
    passiveserver = True
    trust_server_pasv_ipv4_address = False
    source_address: Optional[Tuple[str, int]] = None
    _binary_after_text = False  # as ftplib, ASCII type stays after retrlines and storlines

    def __init__(self, host: str = "", user: str = "", passwd: str = "", acct: str = "",
                 timeout: Optional[float] = socket._GLOBAL_DEFAULT_TIMEOUT,  # type: ignore[attr-defined]
                 source_address: Optional[Tuple[str, int]] = None, *, encoding: str = "utf-8") -> None:
        self.encoding = encoding
        self.source_address = source_address
        self.timeout = self._timeout_of(timeout)
        self.channel = None
        self._lib = _attach()
        self.af = socket.AF_INET
        self._auth_reply: Optional[str] = None
        self._transferring = False
        if host:
            self.connect(host)
            if user:
                self.login(user, passwd, acct)

    # ---- the connection -----------------------------------------------------------
    @staticmethod
    def _timeout_of(timeout: Any) -> Optional[float]:
        if timeout is socket._GLOBAL_DEFAULT_TIMEOUT:  # type: ignore[attr-defined]
            timeout = socket.getdefaulttimeout()
        if timeout is not None and not timeout:
            raise ValueError("Non-blocking socket (timeout=0) is not supported")
        return timeout

    def _tls_mode(self) -> Union[bool, str]:
        return False

    def _tls_context(self) -> Any:
        return None

    def connect(self, host: str = "", port: int = 0, timeout: Any = _UNSET_TIMEOUT,
                source_address: Optional[Tuple[str, int]] = None) -> str:
        """Connects to host (port 21 unless given) and reads the greeting,
        which it returns (see getwelcome); no login yet."""
        if host != "":
            self.host = host
        if port > 0:
            self.port = port
        if timeout != _UNSET_TIMEOUT:
            self.timeout = self._timeout_of(timeout)
        if source_address is not None:
            self.source_address = source_address
        self._check_source_address()
        if self.channel is not None:
            self.close()
        self._prepare(self.host, self.port, self.passiveserver, self.timeout, None, self.encoding, False, False,
                      self._tls_mode(), self._tls_context(), None, True)
        try:
            with self._hold():
                self._connect(self.host, "", "")  # an empty user: the greeting (and AUTH TLS) only
        except BaseException as error:
            # A server that refuses AUTH TLS: raised as ftplib's login
            # would raise it, with that reply (nothing more was sent).
            whole = self.reply_text if isinstance(error, ZebError) and error.code == -40 and \
                self.channel is not None else ""
            self._release()
            if whole[:1] in ("4", "5"):
                raise refusal("auth", whole.rsplit("\n", 1)[-1], whole) from error
            raise
        replies = [text for _, text in self._connect_replies]
        self.welcome = replies[0] if replies else self.reply_text
        self._auth_reply = next((text for text in replies if text.startswith("234")), None)
        family = self._lib.zebGetInteger(self._open(), _native.GET_ADDRESS_FAMILY)
        self.af = socket.AF_INET6 if family == 6 else socket.AF_INET
        if self.debugging:
            super().set_debuglevel(self.debugging)
        return self.welcome

    def _check_source_address(self) -> None:
        """The library binds no local address: a source address is taken
        only when it is the one the system picks for this server anyway."""
        if self.source_address is None:
            return
        address, port = self.source_address[0], self.source_address[1]
        if port:
            raise NotImplementedError("source_address: zeb32 cannot bind the control connection to a chosen "
                                      "local port (%d)" % port)
        if address in ("", "0.0.0.0", "::"):
            return
        chosen = None
        try:
            family, kind, proto, _, target = socket.getaddrinfo(self.host, self.port or FTP_PORT,
                                                                type=socket.SOCK_DGRAM)[0]
            with socket.socket(family, kind, proto) as probe:
                probe.connect(target)  # a datagram socket sends nothing on connect
                chosen = probe.getsockname()[0]
        except OSError:
            pass
        if chosen != address:
            raise NotImplementedError("source_address: zeb32 cannot bind the control connection to %s; the "
                                      "system uses %s for this server" % (address, chosen or "another address"))

    @property
    def lastresp(self) -> str:
        """The code of the last reply, as ftplib's lastresp ("" when not connected)."""
        return self.reply[:3] if self.channel is not None else ""

    def getwelcome(self) -> Optional[str]:
        """The server's greeting, as connect returned it."""
        return self.welcome

    def login(self, user: str = "", passwd: str = "", acct: str = "") -> str:
        """Logs on (USER, PASS and ACCT as the server asks); anonymous
        without a user. Returns the last reply."""
        user = user or "anonymous"
        if user == "anonymous" and passwd in ("", "-"):
            passwd = passwd + "anonymous@"  # ftplib's anonymous password
        resp = self.sendcmd("USER " + user)
        if resp[0] == "3":
            resp = self.sendcmd("PASS " + passwd)
        if resp[0] == "3":
            resp = self.sendcmd("ACCT " + acct)
        if resp[0] != "2":
            raise error_reply("login", -18, "unexpected reply.", resp.rsplit("\n", 1)[-1], resp)
        return resp

    @property
    def sock(self) -> Optional[_ControlEnd]:
        """None when not connected; else the control connection's two ends
        (getpeername, getsockname, family), as far as ftplib code asks."""
        return _ControlEnd(self) if self.channel is not None else None

    def _address(self, code: int) -> str:
        import ctypes
        buffer = ctypes.create_string_buffer(64)
        self._lib.zebGetString(self._open(), code, buffer, 63)
        return buffer.value.decode("ascii", "replace")

    def set_pasv(self, val: Any) -> None:
        """Passive (PASV, the default) or active (PORT) data connections."""
        self.passiveserver = bool(val)
        if self.channel is not None:
            self._lib.zebSetInteger(self.channel, _native.SET_PASSIVE_MODE, 1 if self.passiveserver else 0)

    def set_debuglevel(self, level: int) -> None:
        """ftplib's debug levels, sent to the ``zeb32`` logger (see zeb32.Session.set_debuglevel)."""
        self.debugging = int(level)
        if self.channel is not None:
            super().set_debuglevel(level)

    debug = set_debuglevel

    def quit(self) -> str:
        """Sends QUIT and closes; returns QUIT's reply."""
        return super().quit()

    def close(self) -> None:
        """Closes the connection (politely, with QUIT); safe to call twice."""
        super().close()

    def __enter__(self) -> "FTP":
        return self

    def __exit__(self, *exc: object) -> None:
        # As ftplib: QUIT, a connection already gone is no error here.
        if self.channel is not None:
            try:
                self.quit()
            except (OSError, EOFError):
                pass
            finally:
                if self.channel is not None:
                    self.close()

    # ---- commands ---------------------------------------------------------------------
    def sendcmd(self, cmd: str) -> str:
        """Sends a command; returns the reply (every line, joined with "\\n");
        a 4xx reply raises error_temp, a 5xx error_perm."""
        return super().sendcmd(cmd)

    def voidcmd(self, cmd: str) -> str:
        """Sends a command and expects a 2xx reply (else error_reply)."""
        return super().voidcmd(cmd)

    def sendport(self, host: str, port: int) -> str:
        """Sends PORT for host and port (the library will not use it)."""
        return self.voidcmd("PORT " + ",".join(host.split(".") + [repr(port // 256), repr(port % 256)]))

    def sendeprt(self, host: str, port: int) -> str:
        """Sends EPRT for host and port (the library will not use it)."""
        af = 2 if ":" in host else 1
        return self.voidcmd("EPRT |%d|%s|%d|" % (af, host, port))

    def makepasv(self) -> Tuple[str, int]:
        """Sends PASV (EPSV on IPv6) and returns the address and port it
        names; as ftplib, PASV's address is replaced by the server's unless
        trust_server_pasv_ipv4_address is set."""
        peer = (self._address(_native.STR_SERVER_IP), self.port)
        if self.af == socket.AF_INET:
            untrusted, port = parse227(self.sendcmd("PASV"))
            return (untrusted if self.trust_server_pasv_ipv4_address else peer[0]), port
        return parse229(self.sendcmd("EPSV"), peer)

    def makeport(self) -> Any:
        """Not offered (the library opens its own listening sockets)."""
        raise NotImplementedError(_NO_DATA_SOCKET % "makeport")

    def ntransfercmd(self, cmd: str, rest: Optional[int] = None) -> Any:
        """Not offered: no data socket can be handed out (see the module's documentation)."""
        raise NotImplementedError(_NO_DATA_SOCKET % "ntransfercmd")

    def transfercmd(self, cmd: str, rest: Optional[int] = None) -> Any:
        """Not offered: no data socket can be handed out (see the module's documentation)."""
        raise NotImplementedError(_NO_DATA_SOCKET % "transfercmd")

    def putcmd(self, line: str) -> None:
        """Not offered: use sendcmd."""
        raise NotImplementedError(_NO_LINE_CALLS % "putcmd")

    def putline(self, line: str) -> None:
        """Not offered: use sendcmd."""
        raise NotImplementedError(_NO_LINE_CALLS % "putline")

    def getline(self) -> str:
        """Not offered: use sendcmd."""
        raise NotImplementedError(_NO_LINE_CALLS % "getline")

    def getmultiline(self) -> str:
        """Not offered: use sendcmd."""
        raise NotImplementedError(_NO_LINE_CALLS % "getmultiline")

    def getresp(self) -> str:
        """Not offered: use sendcmd."""
        raise NotImplementedError(_NO_LINE_CALLS % "getresp")

    def voidresp(self) -> str:
        """Not offered: use voidcmd."""
        raise NotImplementedError(_NO_LINE_CALLS % "voidresp")

    def abort(self) -> str:  # type: ignore[override]
        """From a transfer's callback: stops that transfer (it raises
        error_reply) and returns "". Otherwise sends ABOR and returns the
        reply (225, 226 or 426)."""
        if self._transferring:
            super().abort()
            return ""
        try:
            resp = self.sendcmd("ABOR")
        except error_temp as refused:
            if refused.server_code != 426:
                raise
            resp = refused.whole_reply
        if resp[:3] not in ("426", "225", "226"):
            raise ProtocolError("abort", -30, "unexpected reply.", resp.rsplit("\n", 1)[-1], resp)
        return resp

    def cwd(self, dirname: str) -> str:  # type: ignore[override]
        """Changes the server directory: CDUP for "..", CWD otherwise; returns the reply."""
        if dirname == "..":
            try:
                return self.voidcmd("CDUP")
            except error_perm as refused:
                if refused.server_code != 500:
                    raise
        elif dirname == "":
            dirname = "."
        return self.voidcmd("CWD " + dirname)

    def pwd(self) -> str:
        """The server directory, out of PWD's 257 reply ("" for another reply)."""
        resp = self.voidcmd("PWD")
        return parse257(resp) if resp.startswith("257") else ""

    def mkd(self, dirname: str) -> str:  # type: ignore[override]
        """Makes a server directory; returns its name out of the 257 reply ("" for another reply)."""
        resp = self.voidcmd("MKD " + dirname)
        return parse257(resp) if resp.startswith("257") else ""

    def rmd(self, dirname: str) -> str:  # type: ignore[override]
        """Removes a server directory; returns the reply."""
        return self.voidcmd("RMD " + dirname)

    def delete(self, filename: str) -> str:  # type: ignore[override]
        """Deletes a server file; returns the reply (250 or 200, else error_reply)."""
        resp = self.sendcmd("DELE " + filename)
        if resp[:3] in ("250", "200"):
            return resp
        raise error_reply("delete", -18, "unexpected reply.", resp.rsplit("\n", 1)[-1], resp)

    def size(self, filename: str) -> Optional[int]:  # type: ignore[override]
        """The size of a server file (SIZE), None when the reply is no 213."""
        resp = self.sendcmd("SIZE " + filename)
        if resp[:3] == "213":
            return int(resp[3:].strip())
        return None

    # ---- listings and transfers ------------------------------------------------------
    def _listing(self, path: Optional[Any], verb: str) -> str:
        # As ftplib, listings run in ASCII type and leave it so: a server
        # that refuses SIZE in ASCII type refuses it here too.
        self.ascii()
        return super()._listing(path, verb)

    # No TYPE is sent at the login (as ftplib): zeb32.Session's get and put,
    # which expect binary type, ask for it first here.
    def get(self, remote: Any, local: Any = None, resume: bool = False, progress: Any = None) -> None:
        """zeb32.Session.get, in binary type."""
        self.binary()
        super().get(remote, local, resume, progress)

    def put(self, local: Any, remote: Any = None, append_from: Optional[int] = None, progress: Any = None) -> None:
        """zeb32.Session.put, in binary type."""
        self.binary()
        super().put(local, remote, append_from, progress)

    def nlst(self, *args: str) -> List[str]:
        """The names NLST gives (for a directory or pattern when given)."""
        return super().nlst(*args)

    def mlsd(self, path: str = "", facts: Sequence[str] = ()) -> Iterator[Tuple[str, Dict[str, str]]]:
        """(name, facts) pairs of an MLSD listing; ``facts`` asks for those first (OPTS MLST)."""
        return super().mlsd(path, facts)

    def _run(self, *args: Any, **options: Any) -> None:
        self._transferring = True
        try:
            super()._run(*args, **options)
        finally:
            self._transferring = False

    def retrbinary(self, cmd: str, callback: Callable[[bytes], object], blocksize: int = 8192,
                   rest: Optional[int] = None) -> str:
        """Downloads with cmd ("RETR name") in binary type, passing blocks to callback; returns the final reply."""
        return super().retrbinary(cmd, callback, blocksize, rest)

    def retrlines(self, cmd: str, callback: Optional[Callable[[str], object]] = None) -> str:
        """Passes each line of cmd's data (RETR, LIST, NLST, MLSD) to callback (print by default),
        in ASCII type; returns the final reply."""
        return super().retrlines(cmd, callback)

    def storbinary(self, cmd: str, fp: IO[bytes], blocksize: int = 8192,
                   callback: Optional[Callable[[bytes], object]] = None, rest: Optional[int] = None) -> str:
        """Uploads fp with cmd ("STOR name" or "APPE name") in binary type; returns the final reply."""
        return super().storbinary(cmd, fp, blocksize, callback, rest)

    def storlines(self, cmd: str, fp: IO[bytes], callback: Optional[Callable[[bytes], object]] = None) -> str:
        """Uploads the lines of fp with cmd in ASCII type, each ended with CR LF; returns the final reply."""
        return super().storlines(cmd, fp, callback)


class FTP_TLS(FTP):
    """ftplib.FTP_TLS on a zeb32 channel (see the module's documentation
    for what differs: TLS from the greeting on, data protected from the start)."""

    ssl_version = ssl.PROTOCOL_TLS_CLIENT

    def __init__(self, host: str = "", user: str = "", passwd: str = "", acct: str = "",
                 keyfile: Optional[str] = None, certfile: Optional[str] = None, context: Any = None,
                 timeout: Optional[float] = socket._GLOBAL_DEFAULT_TIMEOUT,  # type: ignore[attr-defined]
                 source_address: Optional[Tuple[str, int]] = None, *, encoding: str = "utf-8") -> None:
        if keyfile is not None or certfile is not None:
            raise NotImplementedError("FTP_TLS: zeb32 offers no client certificate (keyfile, certfile)")
        self.context = context
        self._prot_p = True
        super().__init__(host, user, passwd, acct, timeout, source_address, encoding=encoding)

    def _tls_mode(self) -> Union[bool, str]:
        return "explicit"

    def _tls_context(self) -> Any:
        return self.context

    def connect(self, host: str = "", port: int = 0, timeout: Any = _UNSET_TIMEOUT,
                source_address: Optional[Tuple[str, int]] = None) -> str:
        """Connects, reads the greeting (which it returns) and protects the
        control connection (AUTH TLS) and the data connections."""
        self._prot_p = True
        return super().connect(host, port, timeout, source_address)

    def login(self, user: str = "", passwd: str = "", acct: str = "", secure: bool = True) -> str:
        """Logs on inside TLS (the connection is protected already, whatever secure says)."""
        return super().login(user, passwd, acct)

    def auth(self) -> str:
        """The reply to the AUTH TLS that connect sent; ValueError when asked again, as ftplib."""
        if self._auth_reply is None:
            raise ValueError("Already using TLS")
        reply, self._auth_reply = self._auth_reply, None
        return reply

    def ccc(self) -> str:
        """Not offered: the control connection stays in TLS."""
        raise NotImplementedError("ccc: zeb32 keeps the control connection in TLS to its end")

    def prot_p(self) -> str:
        """Protected data connections (PBSZ 0, PROT P); returns PROT's reply."""
        self.voidcmd("PBSZ 0")
        resp = self.voidcmd("PROT P")
        self._prot_p = True
        self._lib.zebSetInteger(self._open(), _native.SET_TLS_PROTECT_DATA, 1)
        return resp

    def prot_c(self) -> str:
        """Data connections in the clear (PROT C); returns the reply."""
        resp = self.voidcmd("PROT C")
        self._prot_p = False
        self._lib.zebSetInteger(self._open(), _native.SET_TLS_PROTECT_DATA, 0)
        return resp

