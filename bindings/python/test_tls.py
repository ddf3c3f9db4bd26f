"""The module's TLS options against the TLS servers of the test run
(tests/servers/start.sh: vsftpd with TLS required, its data connections
resuming the control session, and with implicit TLS) and a scripted server
without TLS."""
import asyncio
import os
import ssl

import pytest

import zeb32
import zeb32.aio
from conftest import real_server


def tls_server(name):
    server = real_server(name)
    ca = os.environ.get("ZEB_TLS_CA")
    if not ca:
        pytest.fail("ZEB_TLS_CA is unset although %s runs" % name)
    return dict(server, ca=ca)


def login(server, **options):
    return zeb32.Session(server["host"], server["user"], server["password"], port=server["port"], **options)


def test_explicit_tls_round_trip_with_the_certificate_checked(tmp_path):
    server = tls_server("vsftpdtls")
    data = os.urandom(300_000)
    (tmp_path / "up.bin").write_bytes(data)
    name = "py-tls-%d.bin" % os.getpid()
    with login(server, tls="explicit", cafile=server["ca"]) as ftp:
        assert ftp.tls_info.startswith("TLSv1.")
        ftp.put(tmp_path / "up.bin", name)
        ftp.get(name, tmp_path / "down.bin")
        assert name in ftp.names()
    assert (tmp_path / "down.bin").read_bytes() == data
    with open(os.path.join(server["root"], name), "rb") as stored:
        assert stored.read() == data
    # The CAs of an ssl.SSLContext serve as well; one without the test CA
    # (the system's store) finds the issuer unknown, and an unverified
    # context has to be asked for to log on anyway.
    with login(server, tls=True, context=ssl.create_default_context(cafile=server["ca"])) as ftp:
        assert ftp.size(name) == len(data)
    for options in ({"context": ssl.create_default_context()}, {}):
        with pytest.raises(zeb32.ZebError) as refused:
            login(server, tls=True, **options)
        assert refused.value.code == -43 and "unknown issuer" in refused.value.text
    with login(server, tls="explicit", context=ssl._create_unverified_context()) as ftp:
        ftp.delete(name)
        assert name not in ftp.names()


def test_implicit_tls_in_active_mode(tmp_path):
    server = tls_server("vsftpdimplicit")
    (tmp_path / "up.txt").write_bytes(b"implicit\r\n" * 30000)
    with login(server, tls="implicit", cafile=server["ca"], passive=False) as ftp:
        assert ftp.tls_info.startswith("TLSv1.")
        ftp.put(tmp_path / "up.txt", "py-implicit.txt")
        lines = []
        ftp.retrlines("RETR py-implicit.txt", lines.append)
        ftp.delete("py-implicit.txt")
    assert lines == ["implicit"] * 30000


def test_required_tls_sends_no_password_to_a_server_without_it(scripted):
    plain = scripted({"AUTH": b"500 no such command\r\n"})
    with pytest.raises(zeb32.ZebError) as refused:
        zeb32.Session("127.0.0.1", "zeb", "secret", port=plain.port, tls=True)
    assert refused.value.code == -40
    assert [line for line in plain.lines if line.split(" ")[0] in ("USER", "PASS")] == []
    with zeb32.Session("127.0.0.1", "zeb", "secret", port=plain.port, tls="explicit-if-offered") as ftp:
        assert ftp.tls_info == ""
        ftp.noop()
    assert "PASS secret" in plain.lines
    # The next session on the same channel starts in the clear again.
    with zeb32.Session("127.0.0.1", "zeb", "secret", port=plain.port) as ftp:
        ftp.noop()
    assert plain.lines.count("AUTH TLS") == 2
    with pytest.raises(ValueError):
        zeb32.Session("127.0.0.1", port=plain.port, tls="maybe")
    with pytest.raises(TypeError):
        zeb32.Session("127.0.0.1", port=plain.port, tls=True, context="ca.pem")


def test_aio_session_over_tls(tmp_path):
    server = tls_server("vsftpdtls")

    data = os.urandom(300_000)
    (tmp_path / "up.bin").write_bytes(data)
    name = "py-aio-tls-%d.bin" % os.getpid()

    async def main():
        async with zeb32.aio.Session(server["host"], server["user"], server["password"], port=server["port"],
                                     tls=True, cafile=server["ca"]) as ftp:
            assert ftp.tls_info.startswith("TLSv1.")
            await ftp.put(tmp_path / "up.bin", name)
            await ftp.get(name, tmp_path / "down.bin")
            await ftp.delete(name)

    asyncio.run(main())
    assert (tmp_path / "down.bin").read_bytes() == data

