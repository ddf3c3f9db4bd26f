"""Fixtures shared by the module's tests: the real servers of the test run
(tests/servers/start.sh exports where they are) and a scripted server for
exact replies and faults."""
import os
import socket
import threading

import pytest

REAL_SERVERS = ("vsftpd", "pyftpdlib")


def real_server(name):
    """Where the test run's server ``name`` listens, or a skip (a failure
    with ZEB_REQUIRE_SERVERS=1) when it is not running."""
    prefix = "ZEB_%s_" % name.upper()
    if not os.environ.get(prefix + "PORT"):
        if os.environ.get("ZEB_REQUIRE_SERVERS") == "1":
            pytest.fail("the test server %s is not running (source tests/servers/start.sh)" % name)
        pytest.skip("the test server %s is not running" % name)
    return {"name": name, "host": "127.0.0.1", "port": int(os.environ[prefix + "PORT"]),
            "user": os.environ[prefix + "USER"], "password": os.environ[prefix + "PASS"],
            "root": os.environ[prefix + "ROOT"]}


@pytest.fixture(params=REAL_SERVERS)
def real(request):
    return real_server(request.param)


class ScriptedServer:
    """A control connection that answers from a script: ``replies`` maps a
    command word to a reply (bytes), to None (hang up), or to a callable
    taking the line and returning bytes (may sleep) or a list of steps: bytes
    to send and callables to run in between (see PassiveData). Logs in anyone."""

    def __init__(self, replies, greeting=b"220 scripted\r\n"):
        self.replies = dict(replies)
        self.greeting = greeting
        self.lines = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)  # room for many sessions that connect at once
        self.port = self.listener.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        with conn:
            if self.greeting is None:
                conn.recv(1)  # never greets; waits for the client to give up
                return
            conn.sendall(self.greeting)
            buffered = b""
            while True:
                try:
                    data = conn.recv(4096)
                except OSError:
                    return
                if not data:
                    return
                buffered += data
                while b"\n" in buffered:
                    line, buffered = buffered.split(b"\n", 1)
                    line = line.rstrip(b"\r").decode("latin-1")
                    self.lines.append(line)
                    word = line.split(" ", 1)[0].upper()
                    default = {"USER": b"331 password\r\n", "PASS": b"230 in\r\n", "TYPE": b"200 ok\r\n",
                               "QUIT": b"221 bye\r\n", "NOOP": b"200 ok\r\n"}.get(word, b"502 no\r\n")
                    reply = self.replies.get(word, default)
                    if callable(reply):
                        reply = reply(line)
                    if reply is None:
                        return
                    try:
                        for step in reply if isinstance(reply, list) else [reply]:
                            if callable(step):
                                step()
                            else:
                                conn.sendall(step)
                    except OSError:
                        return

    def close(self):
        self._stop = True
        self.listener.close()


class PassiveData:
    """PASV and the data connections of a scripted server: ``pasv`` answers
    PASV with a new listener, ``send(payload)`` the steps of a transfer
    command that sends payload over it (150, the data, 226)."""

    def __init__(self):
        self.listener = None

    def pasv(self, _line):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        port = self.listener.getsockname()[1]
        return b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port >> 8, port & 255)

    def send(self, payload):
        def transfer():
            listener, self.listener = self.listener, None
            listener.settimeout(10)
            with listener:
                conn, _ = listener.accept()
                with conn:
                    conn.sendall(payload)

        return lambda _line: [b"150 here it comes\r\n", transfer, b"226 done\r\n"]


@pytest.fixture
def scripted():
    made = []

    def make(replies, **options):
        server = ScriptedServer(replies, **options)
        made.append(server)
        return server

    yield make
    for server in made:
        server.close()
