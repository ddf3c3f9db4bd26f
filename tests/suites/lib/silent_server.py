#!/usr/bin/python3
"""A TCP server on 127.0.0.1 that accepts connections and never says a word:
the peer for time-out tests. Usage: silent_server.py PORTFILE LIFETIME.
It stops after LIFETIME seconds or when the process that started it is gone."""
import os
import socket
import sys
import time

port_file, lifetime = sys.argv[1], float(sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
listener.settimeout(0.5)
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % listener.getsockname()[1])
os.replace(port_file + ".tmp", port_file)
parent, deadline, held = os.getppid(), time.monotonic() + lifetime, []
while time.monotonic() < deadline and os.getppid() == parent:
    try:
        held.append(listener.accept()[0])  # kept open, never answered
    except socket.timeout:
        pass
