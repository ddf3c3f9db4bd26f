"""zeb32.aio against the real servers of the test run: eight channels on one
event loop, byte-exact, in passive mode against both servers, and the mirror
in active mode against vsftpd too (pyftpdlib loses data connections of
active sessions that run side by side with others)."""
import asyncio
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import zeb32
import zeb32.aio
from conftest import PassiveData, real_server

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples"))
import mirror  # noqa: E402

def make_tree(tmp_path, name, passive):
    """A folder of files on the real server ``name``, removed afterwards."""
    server = real_server(name)
    folder = "aio-%s-%s-%d" % (name, "pasv" if passive else "port", os.getpid())
    source = os.path.join(server["root"], folder)
    os.makedirs(source)
    owner = os.stat(server["root"]).st_uid
    # Sizes around the block and buffer sizes, an empty file, and a few large ones.
    sizes = [0, 1, 4095, 4096, 4097, 8192, 65537, 300_000] + [1_000_000 + 7 * i for i in range(8)] + \
            [3 << 20, 5 << 20]
    files = {}
    for i, size in enumerate(sizes):
        data = os.urandom(size)
        files["f%02d.bin" % i] = data
        with open(os.path.join(source, "f%02d.bin" % i), "wb") as f:
            f.write(data)
        shutil.chown(os.path.join(source, "f%02d.bin" % i), user=owner)
    shutil.chown(source, user=owner)
    return dict(server, folder=folder, source=source, files=files, passive=passive, local=tmp_path / "copy")


@pytest.fixture(params=[("vsftpd", True), ("pyftpdlib", True), ("vsftpd", False)],
                ids=["vsftpd-passive", "pyftpdlib-passive", "vsftpd-active"])
def tree(request, tmp_path):
    made = make_tree(tmp_path, *request.param)
    yield made
    shutil.rmtree(made["source"], ignore_errors=True)


@pytest.fixture(params=["vsftpd", "pyftpdlib"])
def passive_tree(request, tmp_path):
    made = make_tree(tmp_path, request.param, True)
    yield made
    shutil.rmtree(made["source"], ignore_errors=True)


def test_mirror_over_eight_channels_is_byte_exact(tree):
    lines = []
    files, size, failures = asyncio.run(mirror.mirror(
        tree["host"], tree["user"], tree["password"], tree["port"], tree["folder"], str(tree["local"]),
        channels=8, passive=tree["passive"], report=lines.append))
    assert failures == []
    assert (files, size) == (len(tree["files"]), sum(map(len, tree["files"].values())))
    for name, data in tree["files"].items():
        assert (tree["local"] / name).read_bytes() == data, name


def test_eight_uploads_and_downloads_side_by_side_with_progress(passive_tree, tmp_path):
    tree = passive_tree
    # Eight sessions on one loop each upload and fetch back two files; the
    # progress of the large ones interleaves (they move side by side), and
    # one session's refusal leaves the others' transfers alone.
    sources = sorted(tree["files"].items(), key=lambda item: -len(item[1]))[:16]
    up = tmp_path / "up"
    back = tmp_path / "back"
    up.mkdir()
    back.mkdir()
    for name, data in sources:
        (up / name).write_bytes(data)
    events = []

    async def one(index, pair):
        async with zeb32.aio.Session(tree["host"], tree["user"], tree["password"], port=tree["port"],
                                     passive=tree["passive"], timeout=30) as ftp:
            await ftp.cwd(tree["folder"])
            for name, _ in pair:
                await ftp.put(up / name, "up-" + name, progress=lambda n, i=index: events.append((i, n)))
            with pytest.raises(zeb32.error_perm):
                await ftp.get("no-such-file", back / "never")
            for name, _ in pair:
                await ftp.get("up-" + name, back / name)
            return await ftp.nlst()

    async def run_all():
        return await asyncio.gather(*(one(i, sources[2 * i:2 * i + 2]) for i in range(8)))

    listings = asyncio.run(run_all())
    for name, data in sources:
        assert (back / name).read_bytes() == data, name
        assert hashlib.sha256(open(os.path.join(tree["source"], "up-" + name), "rb").read()).digest() == \
            hashlib.sha256(data).digest()
    assert all("up-" + sources[0][0] in listing for listing in listings)
    # Before the first session's uploads ended, other sessions had moved bytes too.
    first_done = max(k for k, (i, _) in enumerate(events) if i == 0)
    assert len({i for i, _ in events[:first_done]}) > 1
    assert not (back / "never").exists()


def test_aio_errors_and_closed_sessions(passive_tree, tmp_path):
    tree = passive_tree
    async def run():
        free = zeb32.aio.Session(tree["host"], tree["user"], "wrong password", port=tree["port"], timeout=10)
        with pytest.raises(zeb32.error_perm) as refused:
            await free.connect()
        assert refused.value.server_code == 530
        ftp = await zeb32.aio.connect(tree["host"], tree["user"], tree["password"], port=tree["port"],
                                      passive=tree["passive"], timeout=10)
        assert (await ftp.size(tree["folder"] + "/f01.bin")) == 1
        # A local file that cannot be opened after the server's 150: the
        # server's end of that transfer is not taken for the next reply.
        (tmp_path / zeb32._native.partial_name(ftp.channel)).mkdir()  # where the partial file would go
        with pytest.raises(zeb32.LocalFileError):
            await ftp.get(tree["folder"] + "/f07.bin", tmp_path / "x.bin")
        (tmp_path / zeb32._native.partial_name(ftp.channel)).rmdir()
        await asyncio.sleep(0.2)  # that end has arrived
        await ftp.get(tree["folder"] + "/f07.bin", tmp_path / "f07.bin")
        assert (tmp_path / "f07.bin").read_bytes() == tree["files"]["f07.bin"]
        await ftp.close()
        await ftp.close()
        with pytest.raises(zeb32.SessionClosed):
            await ftp.nlst()

    asyncio.run(run())


def test_a_cancelled_transfer_leaves_the_session_usable(passive_tree, tmp_path):
    tree = passive_tree
    big = max(tree["files"], key=lambda name: len(tree["files"][name]))

    async def run():
        async with zeb32.aio.Session(tree["host"], tree["user"], tree["password"], port=tree["port"],
                                     timeout=20) as ftp:
            await ftp.cwd(tree["folder"])
            seen = []

            def cut(count):
                seen.append(count)
                if count >= 1 << 20:
                    transfer.cancel()

            transfer = asyncio.ensure_future(ftp.get(big, tmp_path / "cut.bin", progress=cut))
            with pytest.raises(asyncio.CancelledError):
                await transfer
            # On the bulk path a step moves up to 1 MiB, so the last bytes may
            # have come before the cancel took effect.
            assert seen[-1] >= 1 << 20
            # the answers to the cut transfer are not taken for these replies
            assert await ftp.size("f01.bin") == 1
            assert sorted(await ftp.nlst()) == sorted(tree["files"])
            await ftp.get("f07.bin", tmp_path / "whole.bin")
            assert (tmp_path / "whole.bin").read_bytes() == tree["files"]["f07.bin"]

            # A progress callback that raises ends its transfer with its exception, the same way.
            def fail(count):
                if count >= 1 << 20:
                    raise ValueError("enough")

            with pytest.raises(ValueError, match="enough"):
                await ftp.get(big, tmp_path / "cut2.bin", progress=fail)
            assert await ftp.size("f01.bin") == 1
            await ftp.get(big, tmp_path / "whole-big.bin")
            assert (tmp_path / "whole-big.bin").read_bytes() == tree["files"][big]

    asyncio.run(run())


def test_the_mirror_command_reports_each_failure_and_goes_on(passive_tree, tmp_path):
    # One file the server cannot read: it is reported, the others arrive,
    # and the exit status is 1.
    tree = passive_tree
    locked = os.path.join(tree["source"], "f03.bin")
    os.chown(locked, 0, 0)
    os.chmod(locked, 0o600)
    url = "ftp://%s:%s@127.0.0.1:%d/%s" % (tree["user"], tree["password"], tree["port"], tree["folder"])
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zeb32.__file__))))
    done = subprocess.run([sys.executable, os.path.join(os.path.dirname(mirror.__file__), "mirror.py"), url,
                           str(tmp_path / "copy"), "--channels", "8"], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1, done.stderr
    lines = done.stdout.splitlines()
    assert any(line.startswith("f03.bin: failed: ") and "550" in line for line in lines)
    others = {name: data for name, data in tree["files"].items() if name != "f03.bin"}
    assert lines[-1] == "%d files, %d bytes, 1 failed" % (len(others), sum(map(len, others.values())))
    for name, data in others.items():
        assert (tmp_path / "copy" / name).read_bytes() == data, name
    assert not (tmp_path / "copy" / "f03.bin").exists()


def test_the_mirror_keeps_to_its_target(scripted, tmp_path):
    # A listing may name anything: names that would land outside the local
    # directory, or in a folder of it, are left out and reported.
    outside = "/tmp/zeb32-escape-%d" % os.getpid()
    names = ["ok.txt", "../escape4.txt", outside, "sub/inner.txt", "..", "bell\x07.txt"]
    data = PassiveData()
    listing = "".join("-rw-r--r--   1 u  g  5 Jan 01 00:00 %s\r\n" % name for name in names).encode()
    server = scripted({"PASV": data.pasv, "LIST": data.send(listing), "RETR": data.send(b"hello")})
    lines = []
    target = tmp_path / "deep" / "copy"
    files, size, failures = asyncio.run(mirror.mirror("127.0.0.1", "u", "p", server.port, "", str(target),
                                                      channels=1, report=lines.append))
    assert (files, size) == (1, 5) and os.listdir(target) == ["ok.txt"]
    assert sorted(name for name, _ in failures) == sorted(names[1:])
    assert not os.path.exists(tmp_path / "deep" / "escape4.txt") and not os.path.exists(outside)
    assert [line for line in server.lines if line.startswith("RETR")] == ["RETR ok.txt"]
    assert "mirror: the remote name '../escape4.txt' is not a safe local file name " \
        "(it holds a directory separator); left out" in lines


# ---- more sessions than channels --------------------------------------------------------

def test_forty_sessions_on_32_channels_all_complete(real, tmp_path):
    folder = "aio40-%s-%d" % (real["name"], os.getpid())
    source = os.path.join(real["root"], folder)
    os.makedirs(source)
    files = {"s%02d.bin" % i: os.urandom(20_000 + i) for i in range(40)}
    for name, data in files.items():
        with open(os.path.join(source, name), "wb") as f:
            f.write(data)
    shutil.chown(source, user=os.stat(real["root"]).st_uid)
    open_now, most, waiting_when_full = [0], [0], []

    async def one(name, full):
        async with zeb32.aio.Session(real["host"], real["user"], real["password"], port=real["port"],
                                     timeout=30) as ftp:
            open_now[0] += 1
            most[0] = max(most[0], open_now[0])
            try:
                if open_now[0] == zeb32.CHANNELS:
                    waiting_when_full.append(len(zeb32._native.channel_waiters))
                    full.set()
                await asyncio.wait_for(full.wait(), 30)  # the first 32 stay until every channel is taken
                await ftp.cwd(folder)
                await ftp.get(name, tmp_path / name)
            finally:
                open_now[0] -= 1

    async def run_all():
        full = asyncio.Event()
        return await asyncio.gather(*(one(name, full) for name in files), return_exceptions=True)

    try:
        outcomes = asyncio.run(run_all())
    finally:
        shutil.rmtree(source, ignore_errors=True)
    assert outcomes == [None] * 40
    assert most[0] == zeb32.CHANNELS and waiting_when_full == [40 - zeb32.CHANNELS]
    for name, data in files.items():
        assert (tmp_path / name).read_bytes() == data, name
    assert len(zeb32._native.free_channels) == zeb32.CHANNELS


def test_waiting_for_a_channel_first_come_first_served(scripted):
    server = scripted({})

    def session(**options):
        return zeb32.aio.Session("127.0.0.1", "u", "p", port=server.port, timeout=5, binary=False, **options)

    async def run():
        held = [await session().connect() for _ in range(zeb32.CHANNELS)]
        # Not waiting, or waiting a bounded time: a clear error.
        with pytest.raises(zeb32.ZebError, match=r"all 32 channels are in use \(channel_wait=0") as refused:
            await session(channel_wait=0).connect()
        assert refused.value.code == -8
        started = asyncio.get_running_loop().time()
        with pytest.raises(zeb32.ZebError, match="no channel came free within 0.2 s") as late:
            await session(channel_wait=0.2).connect()
        assert late.value.code == -8 and 0.2 <= asyncio.get_running_loop().time() - started < 2
        with pytest.raises(zeb32.ZebError):  # a blocking session does not wait
            zeb32.Session("127.0.0.1", "u", "p", port=server.port, timeout=5, binary=False)
        # Three wait; the second gives up; the first and third get channels in turn.
        order = []

        async def wait_and_connect(label):
            ftp = await session().connect()
            order.append(label)
            return ftp

        first = asyncio.ensure_future(wait_and_connect("first"))
        await asyncio.sleep(0.01)
        second = asyncio.ensure_future(wait_and_connect("second"))
        await asyncio.sleep(0.01)
        third = asyncio.ensure_future(wait_and_connect("third"))
        await asyncio.sleep(0.05)
        assert order == [] and len(zeb32._native.channel_waiters) == 3
        second.cancel()
        await held.pop().close()
        got = await asyncio.wait_for(first, 5)
        assert order == ["first"]
        await held.pop().close()
        late_one = await asyncio.wait_for(third, 5)
        assert order == ["first", "third"] and second.cancelled()
        assert len(zeb32._native.channel_waiters) == 0
        for ftp in held + [got, late_one]:
            await ftp.close()
        assert len(zeb32._native.free_channels) == zeb32.CHANNELS  # none lost to the cancelled waiter

    asyncio.run(run())


# ---- the commands and the streams -------------------------------------------------------

def test_aio_commands_and_streams(real, tmp_path):
    data = os.urandom(3 << 20) + b"tail"
    folder = "aio-ops-%s-%d" % (real["name"], os.getpid())

    async def produce():
        for start in range(0, len(data), 100_000):
            await asyncio.sleep(0)
            yield data[start:start + 100_000]

    async def run():
        async with zeb32.aio.Session(real["host"], real["user"], real["password"], port=real["port"],
                                     timeout=30) as ftp:
            assert await ftp.mkd(folder) == "/" + folder
            assert (await ftp.cwd(folder)).startswith("250")
            assert await ftp.pwd() == "/" + folder
            assert await ftp.upload(produce(), "up.bin") == len(data)
            assert await ftp.upload([b"abc", b"def"], "small.bin") == 6
            blocks = [block async for block in ftp.stream("up.bin", blocksize=65536)]
            assert b"".join(blocks) == data and max(map(len, blocks)) <= 65536 and len(blocks) > 40
            assert b"".join([block async for block in ftp.stream("up.bin", rest=len(data) - 1000)]) == data[-1000:]
            # A consumer that stops early stops the transfer; the session goes on.
            async for block in ftp.stream("up.bin"):
                break
            assert await ftp.size("small.bin") == 6
            got, awaited = [], []

            async def take(block):
                awaited.append(len(block))

            assert (await ftp.retrbinary("RETR up.bin", got.append, blocksize=8192)).startswith("226")
            assert b"".join(got) == data and max(map(len, got)) <= 8192
            assert (await ftp.retrbinary("RETR small.bin", take)).startswith("226") and awaited == [6]
            with pytest.raises(zeb32.error_perm) as missing:
                async for block in ftp.stream("missing.bin"):
                    pass
            assert str(missing.value).startswith("550")
            assert (await ftp.rename("up.bin", "moved.bin")).startswith("250")
            with pytest.raises(zeb32.error_perm):
                await ftp.rename("missing.bin", "x")
            assert sorted(await ftp.nlst()) == ["moved.bin", "small.bin"]
            assert (await ftp.delete("moved.bin")).startswith("250")
            assert (await ftp.delete("small.bin")).startswith("250")
            await ftp.cwd("/")
            assert (await ftp.rmd(folder)).startswith("250")
            assert folder not in await ftp.nlst()

    try:
        asyncio.run(run())
    finally:
        shutil.rmtree(os.path.join(real["root"], folder), ignore_errors=True)
    assert not [name for name in os.listdir(tempfile.gettempdir()) if name.startswith("zeb32-") and
                os.path.exists(os.path.join(tempfile.gettempdir(), name, "data"))]


# ---- waiting on the event loop --------------------------------------------------------------

@pytest.mark.parametrize("events", [True, False], ids=["on-the-loop", "stepped-in-turn"])
def test_sessions_that_wait_for_a_slow_server_cost_no_steps(scripted, tmp_path, monkeypatch, events):
    # Eight sessions wait a second each for a NOOP's answer while a ninth
    # downloads from a real server. Registered with the loop, a waiting
    # channel is stepped when its answer comes (and at its deadline), not
    # hundreds of times a second; the download goes on beside them.
    lib = zeb32._attach()
    if events and not zeb32._native.has_wait_interface(lib):
        pytest.skip("this libzeb32 does not tell what a channel waits for (codes 160-162)")
    monkeypatch.setattr(zeb32.aio._Driver, "use_events", events)
    server = real_server("vsftpd")
    data = os.urandom(20 << 20)
    name = "aio-wait-%d.bin" % os.getpid()
    with open(os.path.join(server["root"], name), "wb") as f:
        f.write(data)

    def slow(_line):
        time.sleep(1)
        return b"200 at last\r\n"

    slow_server = scripted({"NOOP": slow})

    async def wait_for_noop():
        async with zeb32.aio.Session("127.0.0.1", "u", "p", port=slow_server.port, timeout=10,
                                     binary=False) as ftp:
            before = lib.zebGetInteger(ftp.channel, 2)  # ZEB_GET_STEP_COUNT
            assert await ftp.sendcmd("NOOP") == "200 at last"
            return lib.zebGetInteger(ftp.channel, 2) - before

    async def download():
        async with zeb32.aio.Session(server["host"], server["user"], server["password"], port=server["port"],
                                     timeout=30) as ftp:
            await ftp.get(name, tmp_path / name)

    async def run():
        return await asyncio.gather(download(), *(wait_for_noop() for _ in range(8)))

    try:
        _, *steps = asyncio.run(run())
    finally:
        os.remove(os.path.join(server["root"], name))
    assert (tmp_path / name).read_bytes() == data
    if events:
        assert max(steps) < 20, steps
    else:
        assert min(steps) > 50, steps  # the way it was: a step every few milliseconds


def test_a_socket_that_took_over_a_closed_ones_number_still_wakes_its_channel():
    # The loop keeps a channel's socket registered from one step to the
    # next. When the library closes that socket and opens another that gets
    # the same number, the kernel's watch list has forgotten the old one:
    # the new socket must be registered afresh, or its channel is never
    # woken by its data (only by its deadline, seconds later).
    import socket

    async def run():
        driver = zeb32.aio._Driver(asyncio.get_running_loop())
        woke = asyncio.Event()
        driver._step = lambda channel: woke.set()
        first, first_peer = socket.socketpair()
        number = first.fileno()
        driver._watch(7, number, 1, -1)
        first.close()
        first_peer.close()
        second, second_peer = socket.socketpair()
        try:
            if second.fileno() != number:
                pytest.skip("the new socket did not get the closed one's number")
            driver._watch(7, second.fileno(), 1, -1)
            second_peer.send(b"x")
            await asyncio.wait_for(woke.wait(), 2)
        finally:
            driver._unwatch(7)
            second.close()
            second_peer.close()

    asyncio.run(run())
