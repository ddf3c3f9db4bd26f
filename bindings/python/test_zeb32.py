"""Tests of the Python module against a real FTP server (pyftpdlib, run in a
thread of the test process on 127.0.0.1)."""
import os
import secrets
import socket
import subprocess
import sys
import threading
import time

import pytest
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

import zeb32


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    password = secrets.token_hex(12)
    authorizer = DummyAuthorizer()
    authorizer.add_user("zeb", password, str(root), perm="elradfmwMT")
    handler = type("Handler", (FTPHandler,), {"authorizer": authorizer})
    ftpd = FTPServer(("127.0.0.1", 0), handler)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            ftpd.serve_forever(timeout=0.1, blocking=False, handle_exit=False)
        ftpd.close_all()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield {"host": "127.0.0.1", "port": ftpd.socket.getsockname()[1], "user": "zeb", "password": password,
           "root": root}
    stop.set()
    thread.join(10)


def session(server, **options):
    return zeb32.Session(server["host"], server["user"], server["password"], port=server["port"], timeout=20,
                         **options)


def test_round_trip_of_every_operation(server, tmp_path):
    data = os.urandom(300_000)
    (tmp_path / "up.bin").write_bytes(data)
    with session(server) as ftp:
        ftp.mkdir("box")
        ftp.cd("box")
        assert ftp.pwd() == "/box"
        ftp.put(tmp_path / "up.bin", "file.bin")
        assert (server["root"] / "box" / "file.bin").read_bytes() == data
        assert ftp.names() == ["file.bin"]
        assert " 300000 " in ftp.list()
        ftp.get("file.bin", tmp_path / "down.bin")
        assert (tmp_path / "down.bin").read_bytes() == data
        assert ftp.command("SYST").startswith("215 ")
        ftp.noop()
        ftp.delete("file.bin")
        ftp.cd("/")
        ftp.rmdir("box")
    assert not (server["root"] / "box").exists()


def test_progress_follows_the_transfer_at_a_sensible_rate(server, tmp_path):
    # Called while the bytes move (not once after one blocking call), but
    # every 256 KiB or quarter second at most, never twice with one count,
    # and once at the end with the whole size.
    data = os.urandom(4 << 20)
    (tmp_path / "big.bin").write_bytes(data)
    seen_out, seen_in = [], []
    started = time.monotonic()
    with session(server) as ftp:
        ftp.put(tmp_path / "big.bin", "big.bin", progress=seen_out.append)
        ftp.get("big.bin", tmp_path / "back.bin", progress=seen_in.append)
    elapsed = time.monotonic() - started
    for seen in (seen_out, seen_in):
        assert seen == sorted(set(seen)) and seen[-1] == len(data) and seen[0] > 0
        assert len(seen) >= 8
        assert len(seen) <= len(data) // (256 << 10) + elapsed / 0.25 + 2
    assert (tmp_path / "back.bin").read_bytes() == data


def test_resume_completes_partial_files(server, tmp_path):
    data = os.urandom(500_000)
    (server["root"] / "whole.bin").write_bytes(data)
    (tmp_path / "part.bin").write_bytes(data[:123_456])
    (tmp_path / "whole.bin").write_bytes(data)
    (server["root"] / "half.bin").write_bytes(data[:200_000])
    with session(server) as ftp:
        ftp.get("whole.bin", tmp_path / "part.bin", resume=True)
        ftp.put(tmp_path / "whole.bin", "half.bin", append_from=200_000)
    assert (tmp_path / "part.bin").read_bytes() == data
    assert (server["root"] / "half.bin").read_bytes() == data


def test_a_failed_resume_or_append_is_not_passed_on(server, tmp_path):
    # A resume whose RETR is refused, and an append whose local file is
    # missing, leave nothing armed: the next transfers start fresh.
    data = os.urandom(50_000)
    (server["root"] / "fresh.bin").write_bytes(data)
    (tmp_path / "part.bin").write_bytes(data[:1000])
    (tmp_path / "up.bin").write_bytes(data)
    with session(server) as ftp:
        with pytest.raises(zeb32.error_perm):
            ftp.get("no-such-file", tmp_path / "part.bin", resume=True)
        ftp.get("fresh.bin", tmp_path / "new.bin")
        with pytest.raises(zeb32.LocalFileError):
            ftp.put(tmp_path / "no-such-file", "x.bin", append_from=10)
        ftp.put(tmp_path / "up.bin", "whole.bin")
    assert (tmp_path / "new.bin").read_bytes() == data
    assert (server["root"] / "whole.bin").read_bytes() == data


def test_after_a_local_file_failure_no_old_reply_is_taken_for_a_new_one(server, tmp_path):
    # The local file cannot be opened after the server's 150: the server
    # still ends that transfer on the control connection. The next
    # transfers, step by step (with progress) and blocking, get their own
    # replies and their bytes.
    data = os.urandom(300_000)
    (server["root"] / "file.bin").write_bytes(data)
    with session(server) as ftp:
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


@pytest.mark.parametrize("action, code, words", [
    ("get missing", -18, "550"),
    ("put missing", -28, "Cannot open file."),
    ("cd missing", -18, "550"),
    ("rmdir missing", -18, "550"),
])
def test_failures_raise_with_code_and_text(server, tmp_path, action, code, words):
    with session(server) as ftp:
        with pytest.raises(zeb32.ZebError) as failure:
            if action == "get missing":
                ftp.get("no-such-file", tmp_path / "x")
            elif action == "put missing":
                ftp.put(tmp_path / "no-such-file")
            elif action == "cd missing":
                ftp.cd("no-such-dir")
            else:
                ftp.rmdir("no-such-dir")
        assert failure.value.code == code and words in failure.value.text
        ftp.noop()  # the session is still usable


def test_login_failures(server):
    with pytest.raises(zeb32.ZebError) as failure:
        zeb32.Session(server["host"], server["user"], "wrong", port=server["port"], timeout=20)
    assert failure.value.code == -18
    assert failure.value.text.startswith("FTP server returned error. 530")
    assert failure.value.server_code == 530 and failure.value.reply.startswith("530 ")
    assert isinstance(failure.value, zeb32.error_perm)

    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    with pytest.raises(zeb32.ZebError) as failure:
        zeb32.Session("127.0.0.1", "zeb", "x", port=port, timeout=5)
    assert (failure.value.code, failure.value.text) == (-10061, "Connection refused by remote host.")


def test_channels_come_back_after_close(server):
    # In a process of its own, so that the library can be attached with two
    # channels only: more sessions one after another than there are channels.
    script = """
import zeb32
zeb32.CHANNELS = 2
def open_one():
    return zeb32.Session("127.0.0.1", "zeb", %r, port=%d, timeout=20)
for _ in range(5):
    with open_one() as ftp:
        ftp.noop()
first, second = open_one(), open_one()
assert {first.channel, second.channel} == {0, 1}
try:
    open_one()
    raise SystemExit("a third session at once got a channel")
except zeb32.ZebError as failure:
    assert failure.code == -8, failure
first.close()
first.close()  # twice is harmless
with open_one() as third:  # the channel that first gave back
    third.noop()
second.close()
print("ok")
""" % (server["password"], server["port"])
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zeb32.__file__))))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "ok", done.stderr


def test_debug_log_never_holds_the_password(server, tmp_path):
    log = tmp_path / "session.log"
    with session(server, log=log) as ftp:
        ftp.pwd()
    text = log.read_bytes()
    assert b"*** zebConnect" in text and b"S: PASS\r\n" in text
    assert server["password"].encode() not in text


def test_error_text_without_a_session():
    assert zeb32.error_text(-8) == "Channel out of range."
    assert zeb32.error_text(-29) == ""
