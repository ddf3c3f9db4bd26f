"""ftplib's habits, its exceptions, and sessions that keep their settings to
themselves: against the real servers of the test run (vsftpd, pyftpdlib) and
a scripted server for exact replies and faults."""
import asyncio
import datetime
import ftplib
import io
import logging
import os
import socket
import threading
import time

import pytest

import zeb32
import zeb32.aio
from conftest import real_server


def open_session(server, **options):
    options.setdefault("timeout", 20)
    return zeb32.Session(server["host"], server["user"], server["password"], port=server["port"], **options)


@pytest.fixture
def box(real):
    """A fresh directory on the real server, removed afterwards."""
    name = "py-%s-%d" % (real["name"], os.getpid())
    path = os.path.join(real["root"], name)
    with open_session(real) as ftp:
        ftp.mkdir(name)
    yield dict(real, box=name, path=path)
    with open_session(real) as ftp:
        for entry in ftp.nlst(name):
            ftp.delete(name + "/" + entry.rsplit("/", 1)[-1])
        ftp.rmdir(name)


# ---- ftplib's calls ------------------------------------------------------------

def test_ftplib_calls_against_real_servers(box):
    data = os.urandom(200_000) + b"\x00\r\n\x1a" * 100
    text_lines = ["first line", "second line", "", "last"]
    with open_session(box) as ftp:
        assert ftp.cwd(box["box"]).startswith("250")
        # storbinary from a stream (not a file on disk), with its callback per block
        sent = []
        assert ftp.storbinary("STOR blob.bin", io.BytesIO(data), 65536, sent.append).startswith("226")
        assert b"".join(sent) == data and max(len(b) for b in sent) <= 65536
        assert open(os.path.join(box["path"], "blob.bin"), "rb").read() == data
        assert ftp.size("blob.bin") == len(data)
        # retrbinary into a callback, whole and from an offset
        got = []
        assert ftp.retrbinary("RETR blob.bin", got.append, blocksize=4096).startswith("226")
        assert b"".join(got) == data and max(len(b) for b in got) <= 4096
        tail = io.BytesIO()
        ftp.retrbinary("RETR blob.bin", tail.write, rest=150_000)
        assert tail.getvalue() == data[150_000:]
        # storlines / retrlines in ASCII type, lines without their ends
        ftp.storlines("STOR notes.txt", io.BytesIO("\n".join(text_lines).encode() + b"\n"))
        stored = open(os.path.join(box["path"], "notes.txt"), "rb").read()
        assert stored.replace(b"\r\n", b"\n") == "\n".join(text_lines).encode() + b"\n"
        lines = []
        ftp.retrlines("RETR notes.txt", lines.append)
        assert lines == text_lines
        assert ftp.size("blob.bin") == len(data)  # back in binary type after the ASCII calls
        # APPE through storbinary
        ftp.storbinary("APPE blob.bin", io.BytesIO(b"more"))
        assert ftp.size("blob.bin") == len(data) + 4
        # rename, nlst, dir, retrlines LIST
        assert ftp.rename("blob.bin", "renamed.bin").startswith("250")
        assert sorted(ftp.nlst()) == ["notes.txt", "renamed.bin"]
        listed = []
        ftp.dir(listed.append)
        assert len(listed) == 2 and any(line.endswith("renamed.bin") for line in listed)
        listed_again = []
        ftp.retrlines("LIST", listed_again.append)
        assert listed_again == listed
        # sendcmd / voidcmd
        assert ftp.sendcmd("NOOP").startswith("200")
        assert ftp.voidcmd("TYPE I").startswith("200")
        with pytest.raises(zeb32.error_reply) as unexpected:
            ftp.voidcmd("RNFR renamed.bin")  # 350 is no 2xx
        assert unexpected.value.server_code == 350
        ftp.voidcmd("RNTO renamed2.bin")
        assert ftp.pwd() == "/" + box["box"]


# EPRT against vsftpd only: pyftpdlib loses active-mode data connections
# beside other sessions.
@pytest.mark.parametrize("name, active", [("vsftpd", False), ("pyftpdlib", False), ("vsftpd", True)],
                         ids=["vsftpd-EPSV", "pyftpdlib-EPSV", "vsftpd-EPRT"])
def test_epsv_and_eprt_on_request(tmp_path, caplog, name, active):
    real = real_server(name)
    data = os.urandom(100_000)
    (tmp_path / "up.bin").write_bytes(data)
    remote = "epsv-%s-%d.bin" % (real["name"], active)
    with caplog.at_level(logging.DEBUG, logger="zeb32"):
        with open_session(real, epsv=True, passive=not active) as ftp:
            ftp.set_debuglevel(1)
            ftp.put(tmp_path / "up.bin", remote)
            got = io.BytesIO()
            ftp.retrbinary("RETR " + remote, got.write)
            assert remote in ftp.nlst()
            ftp.delete(remote)
    assert got.getvalue() == data
    sent = [r.getMessage() for r in caplog.records if "S: EP" in r.getMessage()]
    assert len(sent) == 3 and all(("S: EPRT" if active else "S: EPSV") in line for line in sent)


MLSD_SERVERS = {"vsftpd": False, "pyftpdlib": True}  # vsftpd 3.0.3 answers MLSD with 500


def test_mlsd_and_offsets_beyond_2_gib(box, tmp_path):
    # MLSD as ftplib's mlsd gives it; a resume and a REST at 5 GB of a
    # sparse file (offsets that do not fit 32 bits).
    big = 5_000_000_000
    tail = os.urandom(3000)
    with open(os.path.join(box["path"], "sparse.bin"), "wb") as f:
        f.truncate(big - len(tail))
        f.seek(big - len(tail))
        f.write(tail)
    with open(os.path.join(box["path"], "small.txt"), "wb") as f:
        f.write(b"12345")
    stamp = datetime.datetime(2001, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)
    os.utime(os.path.join(box["path"], "small.txt"), (stamp.timestamp(), stamp.timestamp()))
    os.mkdir(os.path.join(box["path"], "sub"))
    local = tmp_path / "sparse.bin"
    with open(local, "wb") as f:
        f.truncate(big - 1000)
    try:
        with open_session(box) as ftp:
            ftp.cwd(box["box"])
            if MLSD_SERVERS[box["name"]]:
                entries = dict(ftp.mlsd())
                assert entries["small.txt"]["type"] == "file" and entries["small.txt"]["size"] == "5"
                assert entries["sub"]["type"] == "dir"
                assert entries["sparse.bin"]["size"] == str(big)
            else:
                with pytest.raises(zeb32.error_perm) as refused:
                    list(ftp.mlsd())
                assert refused.value.server_code == 500
                assert sorted(ftp.nlst()) == ["small.txt", "sparse.bin", "sub"]  # LIST and NLST again
            assert ftp.size("sparse.bin") == big
            assert ftp.mtime("small.txt") == stamp
            ftp.get("sparse.bin", local, resume=True)
            got = io.BytesIO()
            ftp.retrbinary("RETR sparse.bin", got.write, rest=big - 2000)
        assert os.path.getsize(local) == big
        with open(local, "rb") as f:
            f.seek(big - 1000)
            assert f.read() == tail[-1000:]
        assert got.getvalue() == tail[-2000:]
    finally:
        os.rmdir(os.path.join(box["path"], "sub"))


def test_features_and_whole_multi_line_replies(real):
    with open_session(real) as ftp:
        text = ftp.sendcmd("FEAT")
        lines = text.split("\n")
        assert lines[0].startswith("211-") and lines[-1].startswith("211 ") and len(lines) > 3
        assert ftp.reply == lines[-1] and ftp.reply_text == text
        features = ftp.features()
        assert {"SIZE", "EPSV", "REST"} <= set(features) and features["REST"] == "STREAM"
        assert ("MLST" in features) == MLSD_SERVERS[real["name"]]
        assert ftp.sendcmd("NOOP").startswith("200") and "\n" not in ftp.sendcmd("NOOP")


@pytest.mark.parametrize(
    "reply, expected",
    [
        ("213 20261224120000", datetime.datetime(2026, 12, 24, 12, 0, 0, tzinfo=datetime.timezone.utc)),
        ("213 20261224120000.25", datetime.datetime(2026, 12, 24, 12, 0, 0, 250000, tzinfo=datetime.timezone.utc)),
        ("213 2026122412000", None),  # a digit short
        ("213 20261324120000", None),  # no 13th month
        ("550 No such file.", None),
        ("213 soon", None),
    ],
)
def test_mdtm_replies(reply, expected):
    assert zeb32._native.parse_mdtm(reply) == expected


REFUSALS = [
    # (what, call, the exception, the reply code)
    ("RETR of a missing file", lambda ftp: ftp.retrbinary("RETR missing.bin", print), zeb32.error_perm, 550),
    ("SIZE of a missing file", lambda ftp: ftp.size("missing.bin"), zeb32.error_perm, 550),
    ("RNFR of a missing file", lambda ftp: ftp.rename("missing.bin", "x"), zeb32.error_perm, 550),
    ("CWD into a missing directory", lambda ftp: ftp.cwd("missing-dir"), zeb32.error_perm, 550),
    ("an unknown command", lambda ftp: ftp.sendcmd("XYZZY"), zeb32.error_perm, 500),
]


@pytest.mark.parametrize("what, call, kind, code", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_raise_ftplib_style_with_the_reply(box, what, call, kind, code):
    with open_session(box) as ftp:
        ftp.cwd(box["box"])
        with pytest.raises(zeb32.all_errors) as failure:
            call(ftp)
        error = failure.value
        assert isinstance(error, kind) and isinstance(error, zeb32.ZebError)
        assert error.server_code // 10 == code // 10 and error.reply.startswith(str(error.server_code))
        assert not isinstance(error, OSError)
        ftp.noop()  # the session goes on


def test_temporary_refusals_and_network_failures(scripted):
    server = scripted({"CWD": b"450 busy, try later\r\n", "MKD": b"550 no\r\n", "DELE": None})
    with zeb32.Session("127.0.0.1", "u", "p", port=server.port, timeout=5, binary=False) as ftp:
        with pytest.raises(zeb32.error_temp) as temporary:
            ftp.cwd("x")
        assert (temporary.value.server_code, temporary.value.reply) == (450, "450 busy, try later")
        with pytest.raises(zeb32.error_perm):
            ftp.mkdir("x")
        # The server hangs up on DELE: a network failure, an OSError, whose
        # reply and code are not the 550 of the operation before.
        with pytest.raises(OSError) as gone:
            ftp.delete("x")
        assert isinstance(gone.value, zeb32.NetworkError) and isinstance(gone.value, zeb32.all_errors)
        assert (gone.value.server_code, gone.value.reply) == (0, "")
        assert "550" not in str(gone.value)


def test_network_failures_are_oserrors_with_errno():
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    with pytest.raises(ConnectionRefusedError) as refused:
        zeb32.Session("127.0.0.1", "u", "p", port=port, timeout=5)
    assert refused.value.errno == __import__("errno").ECONNREFUSED and refused.value.code == -10061
    # code written for ftplib catches it as it stands
    with pytest.raises(ftplib.all_errors):
        zeb32.Session("127.0.0.1", "u", "p", port=port)


def test_a_failed_local_file_ends_its_transfer_and_the_next_ones_work(box, tmp_path):
    # The local file cannot be opened after the server's 150 (its name is a
    # directory): that transfer's data connection is ended, the server's end
    # of it is read past, and the next transfers get their own replies.
    data = os.urandom(3 << 20)
    with open(os.path.join(box["path"], "file.bin"), "wb") as f:
        f.write(data)
    with open_session(box) as ftp:
        ftp.cwd(box["box"])
        # A directory where the download's partial file would go.
        (tmp_path / zeb32._native.partial_name(ftp.channel)).mkdir()
        with pytest.raises(zeb32.LocalFileError):
            ftp.get("file.bin", tmp_path / "x.bin")
        (tmp_path / zeb32._native.partial_name(ftp.channel)).rmdir()
        time.sleep(0.2)  # the server's end of the failed transfer has arrived
        ftp.get("file.bin", tmp_path / "one.bin", progress=lambda n: None)
        ftp.get("file.bin", tmp_path / "two.bin")
        assert ftp.size("file.bin") == len(data)
    assert (tmp_path / "one.bin").read_bytes() == data and (tmp_path / "two.bin").read_bytes() == data


# ---- deadlines and settings that belong to one session ---------------------------

def silent_listener():
    """A port whose listen queue is full: further connects are never answered."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(listener.getsockname())
        except BlockingIOError:
            pass
        fillers.append(s)
    return listener, fillers


def test_a_timeout_bounds_the_connect_to_a_silent_host():
    listener, fillers = silent_listener()
    started = time.monotonic()
    with pytest.raises(TimeoutError) as failure:
        zeb32.Session("127.0.0.1", "u", "p", port=listener.getsockname()[1], timeout=1)
    assert time.monotonic() - started < 1 + 2  # the deadline plus a margin
    assert failure.value.code == -22
    for s in fillers + [listener]:
        s.close()


def test_one_sessions_timeout_never_reaches_another(scripted):
    # NOOP is answered after 1.5 s: too late for timeout=1, in time for the
    # designed waits of a session without a time-out.
    def slow(_line):
        time.sleep(1.5)
        return b"200 slow\r\n"

    server = scripted({"NOOP": slow})
    short = zeb32.Session("127.0.0.1", "u", "p", port=server.port, timeout=1, binary=False)
    started = time.monotonic()
    with pytest.raises(zeb32.Timeout):
        short.noop()
    assert time.monotonic() - started < 1 + 2
    short.close()
    with zeb32.Session("127.0.0.1", "u", "p", port=server.port, binary=False) as patient:
        assert patient.noop() == "200 slow"

    # Side by side on two threads: the short one times out, the patient one does not.
    results = {}

    def run(name, timeout):
        try:
            with zeb32.Session("127.0.0.1", "u", "p", port=server.port, timeout=timeout, binary=False) as ftp:
                results[name] = ftp.noop()
        except zeb32.all_errors as error:
            results[name] = type(error).__name__

    threads = [threading.Thread(target=run, args=("short", 1)), threading.Thread(target=run, args=("patient", 30))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {"short": "Timeout", "patient": "200 slow"}


def test_threads_with_and_without_timeouts_transfer_side_by_side(box, tmp_path):
    # Eight threads, half of them with a time-out and half without, upload
    # and download at the same time: the sessions whose values agree run
    # together, the others wait their turn, and every byte arrives.
    files = {"t%d.bin" % i: os.urandom(400_000 + i) for i in range(8)}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    errors = []

    def work(index, name):
        try:
            with open_session(box, timeout=20 if index % 2 else None) as ftp:
                ftp.cwd(box["box"])
                ftp.put(tmp_path / name, name, progress=lambda n: None)
                ftp.get(name, tmp_path / ("back-" + name))
        except BaseException as error:  # reported below, with the thread's name
            errors.append((name, error))

    threads = [threading.Thread(target=work, args=(i, name)) for i, name in enumerate(files)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == [] and not any(t.is_alive() for t in threads)
    for name, data in files.items():
        assert (tmp_path / ("back-" + name)).read_bytes() == data
        assert open(os.path.join(box["path"], name), "rb").read() == data


def test_a_callback_may_use_a_session_with_other_values(box, tmp_path):
    # Inside retrbinary's callback (the outer operation holds the values of
    # a session without time-out) another session with a time-out runs
    # commands: it neither waits for the paused outer operation (a hang)
    # nor leaves its values behind for it.
    data = os.urandom(2 << 20)
    with open(os.path.join(box["path"], "copy.bin"), "wb") as f:
        f.write(data)
    outcome = {}

    def copy():
        with open_session(box, timeout=None) as source, open_session(box, timeout=7) as other:
            source.cwd(box["box"])
            got = []

            def block(data_block):
                got.append(data_block)
                if len(got) % 64 == 1:
                    other.noop()
                    # back to the outer operation's values (the designed 60 s)
                    outcome.setdefault("waits", set()).add(
                        zeb32._native.settings._current[zeb32._native.SET_RESPONSE_WAIT])

            source.retrbinary("RETR copy.bin", block, blocksize=4096)
            outcome["data"] = b"".join(got)

    worker = threading.Thread(target=copy, daemon=True)
    worker.start()
    worker.join(60)
    assert not worker.is_alive(), "the inner session waited for the outer one"
    assert outcome["data"] == data and outcome["waits"] == {60000}


def test_designed_pacing_is_there_on_request_only(scripted):
    # The designed login pause (300 ms and more) and close pause (250 ms) are
    # off by default and in force, as designed, with pacing=True.
    server = scripted({})
    current = zeb32._native.settings._current
    with zeb32.Session("127.0.0.1", "u", "p", port=server.port, binary=False) as fast:
        fast.noop()
        assert (current[zeb32._native.SET_LOGIN_PAUSE], current[zeb32._native.SET_CLOSE_PAUSE]) == (0, 0)
        assert current[zeb32._native.SET_CLOSE_DELAY] == 0
    started = time.monotonic()
    with zeb32.Session("127.0.0.1", "u", "p", port=server.port, binary=False, pacing=True) as paced:
        paced.noop()
        assert (current[zeb32._native.SET_LOGIN_PAUSE], current[zeb32._native.SET_CLOSE_PAUSE]) == (100, 100)
    assert time.monotonic() - started >= 0.3 + 0.25


# ---- after close, logging ------------------------------------------------------

def test_put_into_a_directory_keeps_the_name(box, tmp_path):
    (tmp_path / "report.txt").write_bytes(b"contents")
    with open_session(box) as ftp:
        ftp.put(tmp_path / "report.txt", box["box"] + "/")
        assert ftp.size(box["box"] + "/report.txt") == 8

    async def aio_put():
        async with zeb32.aio.Session(box["host"], box["user"], box["password"], port=box["port"]) as ftp:
            await ftp.put(tmp_path / "report.txt", box["box"] + "/")
            return await ftp.nlst(box["box"])

    assert [n.rsplit("/", 1)[-1] for n in asyncio.run(aio_put())] == ["report.txt"]


def test_a_failed_download_leaves_the_local_file_as_it_was(box, tmp_path):
    data = os.urandom(3 << 20)
    with open(os.path.join(box["path"], "new.bin"), "wb") as f:
        f.write(data)
    keep = tmp_path / "keep.bin"
    keep.write_bytes(b"the user's own bytes")
    (tmp_path / "a-directory").mkdir()
    with open_session(box) as ftp:
        ftp.cwd(box["box"])
        for call in (lambda: ftp.get("missing.bin", keep),  # refused
                     lambda: ftp.get("new.bin", keep, progress=lambda n: n >= 1 << 20 and ftp.abort())):  # cut
            with pytest.raises(zeb32.all_errors):
                call()
            assert keep.read_bytes() == b"the user's own bytes"
            assert sorted(p.name for p in tmp_path.iterdir()) == ["a-directory", "keep.bin"]  # nothing left over
        # a directory is never taken for the local file, before any traffic
        with pytest.raises(zeb32.LocalFileError, match="is a directory"):
            ftp.get("new.bin", tmp_path / "a-directory")
        ftp.get("new.bin", keep)  # a complete download replaces it
    assert keep.read_bytes() == data


CALLS_AFTER_CLOSE = [
    ("noop", lambda ftp: ftp.noop()), ("pwd", lambda ftp: ftp.pwd()), ("nlst", lambda ftp: ftp.nlst()),
    ("get", lambda ftp: ftp.get("x", "/tmp/never")), ("sendcmd", lambda ftp: ftp.sendcmd("NOOP")),
    ("reply", lambda ftp: ftp.reply), ("abort", lambda ftp: ftp.abort()),
]


@pytest.mark.parametrize("name, call", CALLS_AFTER_CLOSE, ids=[c[0] for c in CALLS_AFTER_CLOSE])
def test_calls_after_close_raise_a_clear_error(scripted, name, call):
    server = scripted({})
    ftp = zeb32.Session("127.0.0.1", "u", "p", port=server.port, binary=False)
    ftp.close()
    assert ftp.closed
    with pytest.raises(zeb32.SessionClosed, match="the session is closed"):
        call(ftp)
    ftp.close()  # twice is harmless


def test_debuglevel_sends_the_dialogue_to_logging_without_the_password(real, caplog):
    with caplog.at_level(logging.DEBUG, logger="zeb32"):
        with open_session(real) as ftp:
            ftp.set_debuglevel(1)
            ftp.pwd()
            with pytest.raises(zeb32.error_perm):
                ftp.cwd("no-such-directory")
    text = "\n".join(r.getMessage() for r in caplog.records if r.name == "zeb32")
    assert "S: PWD" in text and "R: 257" in text and "S: CWD no-such-directory" in text and "550" in text
    assert real["password"] not in text
    assert "recv(" not in text  # level 1: the dialogue only


def test_abort_from_a_callback_stops_the_transfer_and_keeps_the_session(box):
    data = os.urandom(8 << 20)
    with open(os.path.join(box["path"], "big.bin"), "wb") as f:
        f.write(data)
    with open_session(box) as ftp:
        ftp.cwd(box["box"])
        got = []

        def take(block):
            got.append(block)
            if sum(map(len, got)) >= 1 << 20:
                ftp.abort()

        with pytest.raises(zeb32.error_reply):
            ftp.retrbinary("RETR big.bin", take)
        assert 1 << 20 <= sum(map(len, got)) < len(data)
        # The replies to the cut transfer are not taken for later commands'
        # replies: first a step-by-step transfer (it reads no stale lines
        # past by itself), then blocking calls.
        ftp.get("big.bin", os.path.join(box["path"], "..", box["box"] + "-again.bin"), progress=lambda n: None)
        again = os.path.join(box["root"], box["box"] + "-again.bin")
        assert open(again, "rb").read() == data
        os.remove(again)
        assert ftp.pwd() == "/" + box["box"]
        assert ftp.size("big.bin") == len(data)
        assert ftp.sendcmd("NOOP").startswith("200")

        # A callback that raises ends the transfer with its exception, the same way.
        def fail(block):
            raise ValueError("enough")

        with pytest.raises(ValueError, match="enough"):
            ftp.retrbinary("RETR big.bin", fail)
        time.sleep(0.2)  # the server's end of the cut transfer has arrived
        ftp.get("big.bin", again, progress=lambda n: None)
        assert open(again, "rb").read() == data
        os.remove(again)
        # An abort outside any transfer stops none of the later ones.
        ftp.abort()
        got.clear()
        ftp.retrbinary("RETR big.bin", got.append)
        assert b"".join(got) == data


def test_a_stepped_wait_sleeps_until_the_channel_can_move(scripted):
    # The connect is stepped by the module (to see a refusal at once);
    # waiting a second for the server's answer to USER it sleeps until the
    # channel can move, where the library offers that wait (zebWait),
    # instead of stepping every few milliseconds.
    lib = zeb32._attach()
    if getattr(lib, "zebWait", None) is None or not zeb32._native.has_wait_interface(lib):
        pytest.skip("this libzeb32 has no zebWait")

    def slow(_line):
        time.sleep(1)
        return b"331 password\r\n"

    server = scripted({"USER": slow})
    channel = zeb32._native.free_channels[-1]  # the one the next session takes
    before = lib.zebGetInteger(channel, 2)  # ZEB_GET_STEP_COUNT
    started = time.monotonic()
    with zeb32.Session("127.0.0.1", "u", "p", port=server.port, timeout=5, binary=False) as ftp:
        assert ftp.channel == channel
        steps = lib.zebGetInteger(channel, 2) - before
    assert time.monotonic() - started >= 1 and steps < 30, steps


def test_a_failed_login_hangs_up_without_spinning(scripted):
    # After a refused login the module sends QUIT and gives the answer at
    # most 100 ms; a server that never answers it costs that wall time,
    # not that processor time.
    def never(_line):
        time.sleep(2)
        return b""

    server = scripted({"PASS": b"530 no\r\n", "QUIT": never})
    started, cpu = time.monotonic(), time.process_time()
    with pytest.raises(zeb32.error_perm):
        zeb32.Session("127.0.0.1", "u", "p", port=server.port, timeout=5)
    assert "QUIT" in server.lines
    assert time.monotonic() - started >= 0.1 and time.process_time() - cpu < 0.05


def _has_utf8_names(lib):
    channel = zeb32._native.free_channels[-1]
    return lib.zebSetInteger(channel, zeb32._native.SET_UTF8_NAMES, 0) >= 0


def test_utf8_names_ask_the_server_and_reach_the_files(tmp_path, scripted):
    lib = zeb32._attach()
    if not _has_utf8_names(lib):
        pytest.skip("this libzeb32 has no UTF-8 names setting (code 172)")
    feat = b"211-Features:\r\n UTF8\r\n SIZE\r\n211 End\r\n"
    for encoding, asked in (("utf-8", True), ("latin-1", False)):
        server = scripted({"FEAT": feat, "OPTS": b"200 always in UTF8 mode\r\n"})
        with zeb32.Session("127.0.0.1", "u", "p", port=server.port, timeout=5, encoding=encoding) as ftp:
            ftp.noop()
            assert lib.zebGetInteger(ftp.channel, zeb32._native.GET_SERVER_UTF8) == (2 if asked else 0)
        assert ("OPTS UTF8 ON" in server.lines) == asked
    real = real_server("pyftpdlib")
    name = "жü-%d.txt" % os.getpid()
    local = tmp_path / ("ß-" + name)
    local.write_bytes(b"names in UTF-8\r\n")
    try:
        with open_session(real) as ftp:
            ftp.put(local, name)
            assert name in ftp.nlst()
            ftp.get(name, tmp_path / ("back-" + name))
        assert os.path.exists(os.path.join(real["root"], name))
        assert (tmp_path / ("back-" + name)).read_bytes() == b"names in UTF-8\r\n"
    finally:
        if os.path.exists(os.path.join(real["root"], name)):
            os.remove(os.path.join(real["root"], name))
