"""zeb32.ftplib as a drop-in for Python's ftplib: a script written for the
standard library runs unchanged through both against the real servers of
the test run and gives the same results; the exceptions are the standard
library's subclasses and read as its do; what cannot be offered says so.
The expectations come from ftplib's documentation."""
import ftplib as stdlib_ftplib
import io
import os
import re
import shutil
import ssl
import socket

import pytest

import zeb32
import zeb32.aio
from zeb32 import ftplib as zeb_ftplib
from conftest import PassiveData, real_server

DATA = bytes(range(256)) * 400 + b"the end"


def typical_script(ftplib, server, folder, tls=False):
    """What a user's ftplib script does, written against the module it is
    given; returns everything the calls returned, in order."""
    seen = []
    if tls:
        ftp = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=server["ca"]), timeout=20)
    else:
        ftp = ftplib.FTP(timeout=20)
    with ftp:
        seen.append(ftp.connect(server["host"], server["port"]))
        seen.append(ftp.getwelcome())
        seen.append(ftp.login(server["user"], server["password"]))
        if tls:
            seen.append(ftp.prot_p())
        seen.append(ftp.mkd(folder))
        seen.append(ftp.cwd(folder))
        seen.append(ftp.pwd())
        # The callbacks are told what was sent as ftplib tells them: each
        # block of blocksize bytes, each line with its CR LF.
        blocks = []
        seen.append(ftp.storbinary("STOR data.bin", io.BytesIO(DATA), 8192, lambda block: blocks.append(len(block))))
        seen.append(blocks)
        seen.append(ftp.size("data.bin"))
        got = io.BytesIO()
        seen.append(ftp.retrbinary("RETR data.bin", got.write))
        seen.append(got.getvalue() == DATA)
        tail = io.BytesIO()
        seen.append(ftp.retrbinary("RETR data.bin", tail.write, 4096, 1000))
        seen.append(tail.getvalue() == DATA[1000:])
        sent_lines = []
        seen.append(ftp.storlines("STOR lines.txt", io.BytesIO(b"one\ntwo\r\nthree"), sent_lines.append))
        seen.append(sent_lines)
        lines = []
        seen.append(ftp.retrlines("RETR lines.txt", lines.append))
        seen.append(lines)
        seen.append(sorted(ftp.nlst()))
        try:
            seen.append(sorted((name, facts["type"], facts.get("size")) for name, facts in ftp.mlsd()))
        except ftplib.error_perm as refused:  # vsftpd has no MLSD
            seen.append(("error_perm", str(refused)))
        listed = []
        ftp.dir(listed.append)
        seen.append(len(listed))
        seen.append(ftp.rename("data.bin", "moved.bin"))
        seen.append(ftp.voidcmd("TYPE I"))  # the listings left ASCII type, where pyftpdlib refuses SIZE
        seen.append(ftp.size("moved.bin"))
        seen.append(ftp.sendcmd("NOOP"))
        for call in (lambda: ftp.delete("missing.bin"), lambda: ftp.cwd("missing-dir"),
                     lambda: ftp.size("missing.bin"), lambda: ftp.sendcmd("XYZZY")):
            try:
                call()
                seen.append("no error")
            except ftplib.error_perm as refused:
                seen.append(("error_perm", str(refused)[:3], refused.args[0] == str(refused)))
        seen.append(ftp.delete("moved.bin"))
        seen.append(ftp.delete("lines.txt"))
        seen.append(ftp.cwd(".."))
        seen.append(ftp.rmd(folder))
        seen.append(ftp.quit())
    seen.append(ftp.sock is None)
    return seen


def steady_parts(seen):
    """The results without what differs from one session to the next:
    pure-ftpd's greeting counts the users and tells the time, its 226 the
    time and rate of the transfer."""
    def steady(item):
        if isinstance(item, str) and item.startswith("220"):
            return re.sub(r"\d+", "N", item)
        if isinstance(item, str) and item.startswith("226"):
            return re.sub(r"\d+\.\d+ (seconds|[KMG]?bytes)", "N", item)
        return item

    return [steady(item) for item in seen]


def tls_server(name):
    return dict(real_server(name), ca=os.environ["ZEB_TLS_CA"])


SCRIPT_SERVERS = [("vsftpd", False), ("pyftpdlib", False), ("pureftpd", False), ("proftpd", False),
                  ("vsftpdtlsnr", True), ("pyftpdlibtls", True), ("pureftpdtls", True)]


@pytest.mark.parametrize("name, tls", SCRIPT_SERVERS, ids=[name for name, _ in SCRIPT_SERVERS])
def test_a_script_for_ftplib_runs_unchanged_with_the_same_results(name, tls):
    server = tls_server(name) if tls else real_server(name)
    folder = "dropin-%d" % os.getpid()
    try:
        by_stdlib = typical_script(stdlib_ftplib, server, folder, tls)
        by_zeb32 = typical_script(zeb_ftplib, server, folder, tls)
    finally:
        shutil.rmtree(os.path.join(server["root"], folder), ignore_errors=True)
    assert steady_parts(by_zeb32) == steady_parts(by_stdlib)
    assert by_zeb32[0].startswith("220") and by_zeb32[-2].startswith("221")


def test_ftp_tls_where_the_data_connections_must_resume_the_session():
    # vsftpd's default: a data connection that does not resume the control
    # connection's TLS session is refused ("522 ... session reuse
    # required"), which the standard library's FTP_TLS does not offer.
    server = tls_server("vsftpdtls")
    folder = "dropin-reuse-%d" % os.getpid()
    try:
        seen = typical_script(zeb_ftplib, server, folder, tls=True)
    finally:
        shutil.rmtree(os.path.join(server["root"], folder), ignore_errors=True)
    assert seen[seen.index(True) - 1].startswith("226") and ["one", "two", "three"] in seen


@pytest.mark.parametrize("ours, theirs", [(zeb32.error_perm, stdlib_ftplib.error_perm),
                                          (zeb32.error_temp, stdlib_ftplib.error_temp),
                                          (zeb32.error_reply, stdlib_ftplib.error_reply),
                                          (zeb32.error_proto, stdlib_ftplib.error_proto)])
def test_the_error_classes_are_the_standard_librarys(ours, theirs):
    assert issubclass(ours, theirs) and issubclass(ours, zeb32.ZebError)
    assert getattr(zeb_ftplib, theirs.__name__) is ours
    assert issubclass(ours, stdlib_ftplib.Error) and zeb_ftplib.Error is stdlib_ftplib.Error


REFUSALS = [
    # (what, the reply script, the call, the class, str() of the exception)
    ("a 450", {"CWD": b"450 busy, try later\r\n"}, lambda ftp: ftp.cwd("x"), stdlib_ftplib.error_temp,
     "450 busy, try later"),
    ("a 550", {"DELE": b"550 no such file\r\n"}, lambda ftp: ftp.delete("x"), stdlib_ftplib.error_perm,
     "550 no such file"),
    ("a multi-line 550", {"SITE": b"550-first\r\n more\r\n550 last\r\n"}, lambda ftp: ftp.sendcmd("SITE X"),
     stdlib_ftplib.error_perm, "550-first\n more\n550 last"),
    ("a 350 where a 2xx must come", {"RNFR": b"350 go on\r\n"}, lambda ftp: ftp.voidcmd("RNFR x"),
     stdlib_ftplib.error_reply, "350 go on"),
    ("a 200 to RNFR", {"RNFR": b"200 what\r\n"}, lambda ftp: ftp.rename("x", "y"), stdlib_ftplib.error_reply,
     "200 what"),
]


@pytest.mark.parametrize("what, replies, call, kind, text", REFUSALS, ids=[r[0] for r in REFUSALS])
@pytest.mark.parametrize("module", ["zeb32", "zeb32.ftplib"])
def test_errors_read_as_ftplibs_with_the_operation_kept(scripted, module, what, replies, call, kind, text):
    server = scripted(replies)
    if module == "zeb32":
        ftp = zeb32.Session("127.0.0.1", "u", "p", port=server.port, timeout=5, binary=False)
    else:
        ftp = zeb_ftplib.FTP()
        ftp.connect("127.0.0.1", server.port, timeout=5)
        ftp.login("u", "p")
    with ftp:
        with pytest.raises(kind) as failure:
            call(ftp)
        assert str(failure.value) == text and failure.value.args == (text,)
        assert failure.value.operation and failure.value.reply == text.rsplit("\n", 1)[-1]
        assert "code -18" in failure.value.message
        assert ftp.sendcmd("NOOP").startswith("200")  # the session goes on


def test_return_values_of_quit_rmd_and_the_greeting(scripted):
    server = scripted({"QUIT": b"221-so long\r\n221 bye\r\n", "RMD": b"250 gone\r\n", "MKD": b'257 "/a""b" made\r\n',
                       "PWD": b'257 "/x y" is here\r\n'},
                      greeting=b"220-welcome\r\n220 ready\r\n")
    with zeb32.Session("127.0.0.1", "u", "p", port=server.port, timeout=5, binary=False) as session:
        assert session.rmd("d") == "250 gone"
        assert session.quit() == "221-so long\n221 bye"
        assert session.closed
    ftp = zeb_ftplib.FTP()
    assert ftp.connect("127.0.0.1", server.port, 5) == "220-welcome\n220 ready" == ftp.getwelcome()
    assert ftp.login() == "230 in"
    assert server.lines[-2:] == ["USER anonymous", "PASS anonymous@"]
    assert (ftp.rmd("d"), ftp.mkd("a\"b"), ftp.pwd()) == ("250 gone", '/a"b', "/x y")
    assert ftp.quit() == "221-so long\n221 bye" and ftp.sock is None


@pytest.mark.parametrize("ftplib", [stdlib_ftplib, zeb_ftplib], ids=["stdlib", "zeb32"])
@pytest.mark.parametrize("word, call", [("CWD", lambda ftp: ftp.cwd("x")), ("NOOP", lambda ftp: ftp.voidcmd("NOOP")),
                                        ("RETR", lambda ftp: ftp.retrbinary("RETR x", print))],
                         ids=["cwd", "voidcmd", "retrbinary"])
def test_a_server_that_hangs_up_raises_eoferror_as_ftplib_does(scripted, ftplib, word, call):
    server = scripted({word: None, "PASV": PassiveData().pasv})
    ftp = ftplib.FTP(timeout=5)
    ftp.connect("127.0.0.1", server.port)
    ftp.login("u", "p")
    with pytest.raises(EOFError) as raised:
        call(ftp)
    assert isinstance(raised.value, ftplib.all_errors)
    ftp.close()


def test_calls_that_need_a_data_socket_say_what_to_use(scripted):
    server = scripted({})
    with zeb_ftplib.FTP(timeout=5) as ftp:
        ftp.connect("127.0.0.1", server.port)
        ftp.login("u", "p")
        for call in (lambda: ftp.transfercmd("RETR x"), lambda: ftp.ntransfercmd("RETR x", 10), ftp.makeport):
            with pytest.raises(NotImplementedError, match="use retrbinary, retrlines, storbinary or storlines"):
                call()
        with pytest.raises(NotImplementedError, match="use sendcmd"):
            ftp.getresp()
        # An upload that would start with REST says what to send instead.
        with pytest.raises(ValueError, match="APPE"):
            ftp.storbinary("STOR x", io.BytesIO(b"abc"), rest=2)
        assert not any(line.startswith(("RETR x", "REST", "STOR")) for line in server.lines)


def test_passive_mode_source_address_and_the_control_ends(real):
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    # A source address the library cannot bind is refused before any traffic.
    for source in (("127.0.0.2", 0), ("127.0.0.1", port)):
        with pytest.raises(NotImplementedError, match="source_address"):
            zeb_ftplib.FTP().connect(real["host"], real["port"], 10, source)
    with zeb_ftplib.FTP(source_address=("127.0.0.1", 0), timeout=20) as ftp:
        ftp.connect(real["host"], real["port"])
        ftp.login(real["user"], real["password"])
        assert ftp.sock.getpeername() == ("127.0.0.1", real["port"])
        assert ftp.makepasv()[0] == "127.0.0.1"
        ftp.set_pasv(False)  # active mode (PORT) from here on
        names = ftp.nlst()
        ftp.set_pasv(True)
        assert ftp.nlst() == names
        assert ftp.abort()[:3] in ("225", "226")  # no transfer to abort
    assert ftp.sock is None


# ---- names split where FTP ends a line -------------------------------------------------

ODD_NAMES = ["a\x0bb", "c\x0cd", "e\x1cf", "g\u0085h", "i\u2028../../x"]


def odd_listing_server(scripted):
    data = PassiveData()
    nlst = "".join(name + "\r\n" for name in ODD_NAMES[:3]) + "".join(name + "\n" for name in ODD_NAMES[3:])
    mlsd = "".join("type=file;size=%d; %s\r\n" % (i, name) for i, name in enumerate(ODD_NAMES))
    return scripted({"PASV": data.pasv, "NLST": data.send(nlst.encode()), "MLSD": data.send(mlsd.encode())})


def test_names_are_split_at_cr_lf_and_lf_only(scripted):
    server = odd_listing_server(scripted)
    with zeb32.Session("127.0.0.1", "u", "p", port=server.port, timeout=5) as ftp:
        assert ftp.nlst() == ODD_NAMES
        assert [name for name, _ in ftp.mlsd()] == ODD_NAMES
        assert [facts["size"] for _, facts in ftp.mlsd()] == ["0", "1", "2", "3", "4"]

    async def aio():
        async with zeb32.aio.Session("127.0.0.1", "u", "p", port=server.port, timeout=5) as ftp:
            return await ftp.nlst(), [name for name, _ in await ftp.mlsd()]

    import asyncio
    assert asyncio.run(aio()) == (ODD_NAMES, ODD_NAMES)


# ---- the calls one by one, against exact replies ----------------------------------------

def exact_replies():
    data = PassiveData()
    return {
        "CWD": lambda line: b"550 no such directory\r\n" if "missing" in line else b"250 changed\r\n",
        "CDUP": b"250 up\r\n", "PWD": b'257 "/with ""quotes""" is current\r\n',
        "MKD": b'257 "/made" created\r\n', "RMD": b"250 removed\r\n", "DELE": b"200 deleted, oddly\r\n",
        "RNFR": b"350 ready\r\n", "RNTO": b"250 renamed\r\n", "SIZE": b"213 1234\r\n",
        "SYST": b"215-UNIX\r\n Type: L8\r\n215 end\r\n", "XYZZY": b"500 unknown\r\n",
        "STAT": b"452 full\r\n", "QUIT": b"221 bye\r\n",
        "PASV": data.pasv, "NLST": data.send(b"one\r\ntwo\r\n"), "RETR": data.send(b"payload" * 1000),
    }


def each_call(ftplib, port):
    """ftplib's calls with what its documentation says they return; each
    result, or the exception's class and text."""
    ftp = ftplib.FTP()
    got = []
    calls = [
        lambda: ftp.connect("127.0.0.1", port, 10), lambda: ftp.login("user", "secret"), ftp.getwelcome,
        lambda: ftp.cwd("dir"), lambda: ftp.cwd(".."), lambda: ftp.cwd("missing"), ftp.pwd,
        lambda: ftp.mkd("made"), lambda: ftp.rmd("gone"), lambda: ftp.delete("file"),
        lambda: ftp.rename("a", "b"), lambda: ftp.size("file"), lambda: ftp.sendcmd("SYST"),
        lambda: ftp.voidcmd("SYST"), lambda: ftp.sendcmd("XYZZY"), lambda: ftp.sendcmd("STAT"),
        lambda: ftp.voidcmd("RNFR x"), ftp.nlst,
        lambda: (ftp.retrbinary("RETR f", got.append), b"".join(got)), ftp.quit,
    ]
    seen = []
    for call in calls:
        try:
            seen.append(call())
        except ftplib.all_errors as error:
            kinds = [name for name in ("error_reply", "error_temp", "error_perm", "error_proto")
                     if isinstance(error, getattr(stdlib_ftplib, name))]
            seen.append((kinds, str(error)))
    return seen


def test_each_call_returns_and_sends_what_ftplibs_does(scripted):
    by_module = {}
    for module in (stdlib_ftplib, zeb_ftplib):
        server = scripted(exact_replies(), greeting=b"220-hello\r\n220 ready\r\n")
        by_module[module.__name__] = (each_call(module, server.port), list(server.lines))
    (ours, our_lines), (theirs, their_lines) = by_module["zeb32.ftplib"], by_module["ftplib"]
    assert ours == theirs
    assert our_lines == their_lines, "\n".join(map(repr, (our_lines, their_lines)))


def test_a_server_without_tls_refuses_ftp_tls_as_ftplib_reports_it(scripted):
    # ftplib's FTP_TLS sends AUTH TLS at the login, the drop-in at the
    # connect (so that no password can go in the clear): the refusal is the
    # same error_perm with the server's reply, and nothing more is sent.
    server = scripted({"AUTH": b"500 no such command\r\n"})
    with pytest.raises(stdlib_ftplib.error_perm) as refused:
        zeb_ftplib.FTP_TLS(timeout=5).connect("127.0.0.1", server.port)
    assert str(refused.value) == "500 no such command"
    assert server.lines == ["AUTH TLS"]
    with pytest.raises(stdlib_ftplib.error_perm) as theirs:
        ftp = stdlib_ftplib.FTP_TLS(timeout=5)
        ftp.connect("127.0.0.1", server.port)
        ftp.login("u", "p")
    assert str(theirs.value) == str(refused.value)
