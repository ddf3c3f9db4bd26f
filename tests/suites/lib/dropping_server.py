#!/usr/bin/python3
"""A listening socket on 127.0.0.1 whose queue of pending connections is
full, so that the kernel drops every further SYN: a host that never answers
a connect, for time-out tests. Usage: dropping_server.py PORTFILE LIFETIME.
It stops after LIFETIME seconds or when the process that started it is gone."""
import os
import socket
import sys
import time

port_file, lifetime = sys.argv[1], float(sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(0)
held = []
for _ in range(4):  # more than the queue takes; never accepted
    client = socket.socket()
    client.setblocking(False)
    try:
        client.connect(listener.getsockname())
    except BlockingIOError:
        pass
    held.append(client)
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % listener.getsockname()[1])
os.replace(port_file + ".tmp", port_file)
parent, deadline = os.getppid(), time.monotonic() + lifetime
while time.monotonic() < deadline and os.getppid() == parent:
    time.sleep(0.5)
