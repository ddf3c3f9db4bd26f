#!/usr/bin/python3
"""A TCP listener on 127.0.0.1 whose accept queue is full and never accepted:
further SYNs are dropped, so a connect to it neither stands nor fails (the
peer for connect time-outs). Usage: full_listener.py PORTFILE LIFETIME.
Connections are parked on it until one does not complete; the port is then
written to PORTFILE. It stops after LIFETIME seconds or when the process
that started it is gone."""
import os
import select
import socket
import sys
import time

port_file, lifetime = sys.argv[1], float(sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
port = listener.getsockname()[1]
parked = []
for _ in range(16):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    parked.append(s)
    # A connection the queue takes stands at once on loopback.
    if not select.select([], [s], [], 0.5)[1]:
        break
else:
    sys.exit("the listen queue never filled")
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % port)
os.replace(port_file + ".tmp", port_file)
parent, deadline = os.getppid(), time.monotonic() + lifetime
while time.monotonic() < deadline and os.getppid() == parent:
    time.sleep(0.5)
