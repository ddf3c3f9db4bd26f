"""The asyncio side of `./run bench`: zeb32.aio and aioftp (Debian's
python3-aioftp), each with N sessions on one event loop, with zebbench's
"section=SECONDS" line for the part after the logins and before the
goodbyes.

  python3 aio_client.py --client zeb32|aioftp [--channels N] PORT USER PASS COMMAND ARGS...

Commands: login (the sessions only) | get REMOTE LOCAL (one file, one
session) | mget N PREFIX DIR (N files PREFIX0000.dat ... shared out among
the sessions) | pwd (one PWD, one session) | idle SECONDS (the sessions
logged in and left alone on the loop for that long). Every command also
prints "section_cpu=SECONDS", the process's CPU time over the section, and
"session=SECONDS" and "session_cpu=SECONDS", the same from just before the
first connect to just after the last goodbye: the sessions without the
interpreter's start and the imports (made before, for both clients).
"""
import argparse
import asyncio
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bindings", "python"))


async def zeb32_sessions(port, user, password, count):
    return [await zeb32.aio.connect("127.0.0.1", user, password, port=port) for _ in range(count)]


async def zeb32_get(session, remote, local):
    await session.get(remote, local)


async def zeb32_pwd(session):
    await session.pwd()


async def zeb32_close(session):
    await session.close()


async def aioftp_sessions(port, user, password, count):
    sessions = []
    for _ in range(count):
        client = aioftp.Client()
        await client.connect("127.0.0.1", port)
        await client.login(user, password)
        sessions.append(client)
    return sessions


async def aioftp_get(client, remote, local):
    await client.download(remote, local, write_into=True)


async def aioftp_pwd(client):
    await client.get_current_directory()


async def aioftp_close(client):
    await client.quit()


def process_cpu():
    use = resource.getrusage(resource.RUSAGE_SELF)
    return use.ru_utime + use.ru_stime


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", choices=("zeb32", "aioftp"), required=True)
    parser.add_argument("--channels", type=int, default=1)
    parser.add_argument("port", type=int)
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("command", choices=("login", "get", "mget", "pwd", "idle"))
    parser.add_argument("args", nargs="*")
    a = parser.parse_args()
    # The import is the start, not the session: it is made before the clock
    # of the session starts, for either client.
    global zeb32, aioftp
    if a.client == "zeb32":
        import zeb32.aio
    else:
        import aioftp
    session_started, session_cpu = time.monotonic(), process_cpu()

    def session_lines():
        print("session=%.6f" % (time.monotonic() - session_started))
        print("session_cpu=%.6f" % (process_cpu() - session_cpu))

    open_all, get, close, pwd = {"zeb32": (zeb32_sessions, zeb32_get, zeb32_close, zeb32_pwd),
                                 "aioftp": (aioftp_sessions, aioftp_get, aioftp_close, aioftp_pwd)}[a.client]

    async def finish(sessions, started, cpu):
        """The measured section ends here; the goodbyes close the session."""
        section, section_cpu = time.monotonic() - started, process_cpu() - cpu
        for s in sessions:
            await close(s)
        session_lines()
        print("section=%.6f" % section)
        print("section_cpu=%.6f" % section_cpu)

    if a.command in ("pwd", "idle"):
        sessions = await open_all(a.port, a.user, a.password, a.channels if a.command == "idle" else 1)
        started, cpu = time.monotonic(), process_cpu()
        if a.command == "pwd":
            await pwd(sessions[0])
        else:
            await asyncio.sleep(float(a.args[0]))
        await finish(sessions, started, cpu)
        return
    if a.command == "login":
        jobs = []
    elif a.command == "get":
        jobs = [(a.args[0], a.args[1])]
    else:
        count, prefix, directory = int(a.args[0]), a.args[1], a.args[2]
        jobs = [("%s%04d.dat" % (prefix, i), os.path.join(directory, os.path.basename("%s%04d.dat" % (prefix, i))))
                for i in range(count)]
    sessions = await open_all(a.port, a.user, a.password, max(1, min(a.channels, len(jobs) or a.channels)))
    queue = asyncio.Queue()
    for job in jobs:
        queue.put_nowait(job)

    async def worker(session):
        while not queue.empty():
            await get(session, *queue.get_nowait())

    started, cpu = time.monotonic(), process_cpu()
    await asyncio.gather(*(worker(s) for s in sessions))
    await finish(sessions, started, cpu)
    print("total=%d" % sum(os.path.getsize(local) for _, local in jobs))


if __name__ == "__main__":
    asyncio.run(main())
