"""The benchmark of `./run bench`: zeb32 against curl, lftp and Python's
ftplib on the same servers, each run a whole process, the clients of a case
interleaved (A B C A B C ...), one warm-up round and then the counted ones.

  bench.py run      measure every case, write results.json
  bench.py profile  callgrind instruction counts per MiB, write profile.json
  bench.py report   docs/benchmarks.md and the chart from the JSON files

The servers are those of tests/servers/start.sh (sourced by ./run bench),
found through its ZEB_<NAME>_... variables. Sizes and counts come from the
environment (see CONFIG below), so that a quick run is one variable away.
"""
import atexit
import filecmp
import json
import os
import platform
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.environ.get("ZEB_BENCH_WORK", os.path.join(ROOT, "build", "bench"))
SHM_WORK = "/dev/shm/zeb-bench-%d" % os.getpid()  # client-side files on tmpfs
ZEBBENCH = os.path.join(WORK, "zebbench")
FLOOR = os.path.join(WORK, "floor")
ZEBFTP = os.path.join(ROOT, "build", "posix", "tools", "zebftp", "zebftp")
LIBDIR = os.path.join(ROOT, "build", "posix", "lib")
PYTHON = "/usr/bin/python3"
FTPLIB_CLIENT = os.path.join(HERE, "ftplib_client.py")
AIO_CLIENT = os.path.join(HERE, "aio_client.py")
MIB = 1 << 20
GIB = 1 << 30
# The bulk transfer path as the tools use it: 1 MiB chunks, the pauses off.
BULK = ["-q", "-k", str(MIB)]


def env_int(name, default):
    return int(os.environ.get(name, default))


CONFIG = {
    "big_mib": env_int("ZEB_BENCH_BIG_MIB", 1024),        # the large file
    "runs": env_int("ZEB_BENCH_RUNS", 5),                  # counted rounds
    "warmup": env_int("ZEB_BENCH_WARMUP", 1),              # rounds not counted
    "small_files": env_int("ZEB_BENCH_SMALL_FILES", 200),
    "small_kib": env_int("ZEB_BENCH_SMALL_KIB", 4),
    "noops": env_int("ZEB_BENCH_NOOPS", 1000),
    "channels": env_int("ZEB_BENCH_CHANNELS", 32),
    "multi_mib": env_int("ZEB_BENCH_MULTI_MIB", 64),
    "profile_mib": env_int("ZEB_BENCH_PROFILE_MIB", 64),
    "cases": os.environ.get("ZEB_BENCH_CASES", "all"),
    # the paced server of the waiting rows: a reply after reply_delay s, a
    # download of paced_mb MB at paced_rate_mb MB/s; the idle sessions
    "reply_delay": float(os.environ.get("ZEB_BENCH_REPLY_DELAY", 2)),
    "paced_mb": env_int("ZEB_BENCH_PACED_MB", 20),
    "paced_rate_mb": env_int("ZEB_BENCH_PACED_RATE_MB", 10),
    "idle_sessions": env_int("ZEB_BENCH_IDLE_SESSIONS", 32),
    "idle_seconds": env_int("ZEB_BENCH_IDLE_SECONDS", 5),
    # the server for the control round trips and the small files
    "small_server": os.environ.get("ZEB_BENCH_SMALL_SERVER", "vsftpd"),
}


def say(*words):
    print("  " + " ".join(str(w) for w in words), flush=True)


class Server:
    def __init__(self, name):
        upper = name.upper()
        self.name = name
        self.port = os.environ["ZEB_%s_PORT" % upper]
        self.user = os.environ["ZEB_%s_USER" % upper]
        self.password = os.environ["ZEB_%s_PASS" % upper]
        self.root = os.environ["ZEB_%s_ROOT" % upper]
        self.version = os.environ.get("ZEB_%s_VERSION" % upper, "?")
        self.owner = os.stat(self.root).st_uid

    def url(self):
        return "ftp://%s:%s@127.0.0.1:%s" % (self.user, self.password, self.port)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def make_dir(self, *parts):
        """A fresh directory under the root that the server may write to."""
        path = self.path(*parts)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        os.chown(path, self.owner, -1)
        return path


# ---- files ---------------------------------------------------------------

def random_file(path, size):
    """A file of size random bytes; kept when it is already there."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".part", "wb") as out:
        left = size
        while left:
            chunk = min(left, 4 * MIB)
            out.write(os.urandom(chunk))
            left -= chunk
    os.rename(path + ".part", path)
    return path


def copy_into(source, target):
    shutil.copyfile(source, target)
    os.chmod(target, 0o644)


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.exists(path):
        os.unlink(path)


def fresh_dir(path):
    remove(path)
    os.makedirs(path)
    return path


def same_file(a, b):
    return os.path.exists(b) and os.path.getsize(a) == os.path.getsize(b) and filecmp.cmp(a, b, shallow=False)


# ---- clients ---------------------------------------------------------------

class Client:
    """One contender of a case: how to run it once, what to clear before a
    run, and how to check (once per case) that its bytes arrived whole."""

    def __init__(self, label, group, argv, before=None, check=None, cwd=None):
        self.label = label
        self.group = group      # zeb32, curl, lftp, ftplib
        self.argv = argv
        self.before = before or (lambda: None)
        self.check = check or (lambda: True)
        self.cwd = cwd
        self.runs = []
        self.verified = None


def zeb(server, *args, options=()):
    return [ZEBBENCH, *options, server.port, server.user, server.password, *args]


def floor_argv(server, *args, options=()):
    return [FLOOR, *options, server.port, server.user, server.password, *args]


def ftplib_argv(server, *args, options=()):
    return [PYTHON, FTPLIB_CLIENT, *options, server.port, server.user, server.password, *args]


def lftp_argv(server, script, active=False):
    mode = "off" if active else "on"
    return ["lftp", "-u", "%s,%s" % (server.user, server.password), "-p", server.port,
            "-e", "set ftp:passive-mode %s; set xfer:clobber on; %s; quit" % (mode, script), "127.0.0.1"]


def run_exact(client):
    """One run with the child's own resource use from wait4: microseconds
    of user and system time, where /usr/bin/time prints hundredths."""
    client.before()
    env = dict(os.environ, LD_LIBRARY_PATH=LIBDIR)
    started = time.perf_counter()
    child = ExactPopen(client.argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=client.cwd, env=env)
    out, err = child.communicate(timeout=900)
    # communicate() has reaped the child; its resource use is that of the
    # one child ended since the last reading.
    wall = time.perf_counter() - started
    use = child.rusage
    if child.returncode != 0:
        raise RuntimeError("%s failed (%d): %s %s" % (client.label, child.returncode,
                                                     out.decode(errors="replace")[-400:],
                                                     err.decode(errors="replace")[-800:]))
    # No peak memory: a child forked from this process starts with this
    # process's peak as its own, which exec does not reset.
    run = {"wall": wall, "user": use.ru_utime, "sys": use.ru_stime, "rss_kib": None}
    for line in out.decode(errors="replace").splitlines():
        key, _, value = line.partition("=")
        if key in ("section", "section_cpu", "session", "session_cpu"):
            run[key] = float(value)
    return run


class ExactPopen(subprocess.Popen):
    """A Popen that keeps the child's resource use when it reaps it."""
    rusage = None

    def _try_wait(self, wait_flags):
        try:
            pid, status, self.rusage = os.wait4(self.pid, wait_flags)
        except ChildProcessError:
            pid, status = self.pid, 0
        return pid, status


def run_once(client):
    reading = getattr(client, "server_cpu", None)
    if reading:
        before = reading()
        run = run_measured(client)
        # The session ends with the client's QUIT; the listener reaps it
        # right after, and only then are its times added.
        for _ in range(50):
            time.sleep(0.02)
            spent = reading() - before
            if spent > 0:
                break
        run["server_cpu"] = spent
        return run
    return run_measured(client)


def run_measured(client):
    if getattr(client, "exact", False):
        return run_exact(client)
    client.before()
    with tempfile.NamedTemporaryFile("r", suffix=".time") as timing:
        argv = ["/usr/bin/time", "-f", "%e %U %S %M", "-o", timing.name] + client.argv
        env = dict(os.environ, LD_LIBRARY_PATH=LIBDIR)
        started = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=client.cwd,
                              env=env, timeout=900)
        wall = time.perf_counter() - started
        fields = timing.read().split()
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s %s" % (client.label, done.returncode,
                                                     done.stdout.decode(errors="replace")[-400:],
                                                     done.stderr.decode(errors="replace")[-800:]))
    # The last line of time's output has the numbers (a signal note may precede it).
    user, system, rss = float(fields[-3]), float(fields[-2]), int(fields[-1])
    run = {"wall": wall, "user": user, "sys": system, "rss_kib": rss}
    for line in done.stdout.decode(errors="replace").splitlines():
        if line.startswith("section="):
            run["section"] = float(line.split("=", 1)[1])
        elif line.startswith("section_cpu="):
            run["section_cpu"] = float(line.split("=", 1)[1])
        elif line.startswith("bytes="):
            run["bytes"] = int(line.split("=", 1)[1])
        elif line.startswith("empty_polls="):
            run["empty_polls"] = int(line.split("=", 1)[1])
        elif line.startswith("tls="):
            run["tls"] = line.split("=", 1)[1].strip()
    return run


def run_case(case):
    rounds = CONFIG["warmup"] + CONFIG["runs"]
    say("case %s: %s, %d clients, %d rounds" % (case["name"], case["title"], len(case["clients"]), rounds))
    for r in range(rounds):
        for client in case["clients"]:
            run = run_once(client)
            if r < CONFIG["warmup"]:
                # Byte-exactness once per case and client, after its warm-up run.
                if client.verified is None:
                    client.verified = bool(client.check())
                    if not client.verified:
                        say("  %s: the bytes do not match" % client.label)
            else:
                client.runs.append(run)
        say("  round %d/%d done" % (r + 1, rounds))
    if CONFIG["warmup"] == 0:
        for client in case["clients"]:
            client.verified = bool(client.check())


# ---- the cases ---------------------------------------------------------------

def download_case(vs, big_local, active):
    """1 GiB from vsftpd into a file on local disk."""
    mode = "active" if active else "passive"
    name = "download-" + mode
    out = os.path.join(WORK, "out", name)
    os.makedirs(out, exist_ok=True)
    size = os.path.getsize(big_local)

    def target(label):
        path = os.path.join(out, label + ".dat")
        # Every run starts with none of the case's files on the disk: the
        # dirty pages of the clients before it could make the kernel write
        # them back (or hold the writer back) while it runs, by an amount
        # that depends on the client's place in the round.
        return path, (lambda: fresh_dir(out)), (lambda: same_file(big_local, path))

    clients = []
    zopts = ["-a"] if active else []
    for label, extra in (("zeb32", []), ("zeb32 pauses off", ["-q"]), ("zeb32 bulk", BULK),
                         ("zeb32 bulk 256 KiB", ["-q", "-k", str(256 * 1024)])):
        path, before, check = target(label.replace(" ", "-"))
        clients.append(Client(label, "zeb32", zeb(vs, "get", "big.dat", os.path.basename(path),
                                                 options=zopts + extra + ["-d", out]), before, check))
    if not active:
        # The step's own system calls without the library around them, the
        # same sizes without the step's polls and yields, and the bulk path's
        # zero-copy calls (splice in 1 MiB steps) with nothing around them.
        for label, extra in (("floor", []), ("floor sizes only", ["-s"]), ("floor zero-copy", ["-z", str(MIB)])):
            path, before, check = target(label.replace(" ", "-"))
            clients.append(Client(label, "floor", floor_argv(vs, "get", "big.dat", path, options=extra),
                                  before, check))
    path, before, check = target("curl")
    curl_mode = ["--ftp-port", "127.0.0.1"] if active else ["--ftp-pasv"]
    clients.append(Client("curl", "curl", ["curl", "-sS", *curl_mode, "-o", path, vs.url() + "/big.dat"],
                          before, check))
    path, before, check = target("lftp")
    clients.append(Client("lftp", "lftp", lftp_argv(vs, "get big.dat -o %s" % path, active), before, check))
    fopts = ["--active"] if active else []
    for label, block in (("ftplib", None), ("ftplib 65536", 65536)):
        path, before, check = target(label.replace(" ", "-"))
        extra = ["--block", str(block)] if block else []
        clients.append(Client(label, "ftplib", ftplib_argv(vs, "get", "big.dat", path, options=fopts + extra),
                              before, check))
    return {"name": name, "title": "download of %d MiB to local disk, %s mode" % (size // MIB, mode),
            "kind": "transfer", "bytes": size, "clients": clients}


def upload_case(vs, big_local):
    """The same file uploaded to vsftpd, whose root is on tmpfs."""
    size = os.path.getsize(big_local)
    here = os.path.dirname(big_local)
    up = vs.make_dir("up")

    def target(label):
        path = os.path.join(up, label + ".dat")
        # As for the downloads, every run starts with none of the case's
        # files in the server's tmpfs (a GiB of memory each).
        return "up/%s.dat" % label, (lambda: vs.make_dir("up")), (lambda: same_file(big_local, path))

    clients = []
    for label, options in (("zeb32 1024", []), ("zeb32 1024 pauses off", ["-q"]),
                           ("zeb32 8192", ["-b", "8192"]), ("zeb32 8192 pauses off", ["-b", "8192", "-q"]),
                           ("zeb32 bulk", BULK)):
        remote, before, check = target(label.replace(" ", "-"))
        clients.append(Client(label, "zeb32", zeb(vs, "put", os.path.basename(big_local), remote,
                                                 options=["-d", here] + options), before, check))
    # "floor sendfile" is the bulk path's sendfile in 1 MiB calls with nothing
    # around it; "floor copy 65536" reads and sends 64 KiB blocks instead.
    for label, options in (("floor 1024", ["-b", "1024"]), ("floor 1024 sizes only", ["-b", "1024", "-s"]),
                           ("floor 8192", ["-b", "8192"]), ("floor 8192 sizes only", ["-b", "8192", "-s"]),
                           ("floor sendfile", ["-z", str(MIB)]), ("floor copy 65536", ["-b", "65536", "-s"])):
        remote, before, check = target(label.replace(" ", "-"))
        clients.append(Client(label, "floor", floor_argv(vs, "put", big_local, remote, options=options),
                              before, check))
    remote, before, check = target("curl")
    clients.append(Client("curl", "curl", ["curl", "-sS", "--ftp-pasv", "-T", big_local, vs.url() + "/" + remote],
                          before, check))
    remote, before, check = target("lftp")
    clients.append(Client("lftp", "lftp", lftp_argv(vs, "put %s -o %s" % (big_local, remote)), before, check))
    for label, block in (("ftplib 1024", 1024), ("ftplib", None), ("ftplib 65536", 65536)):
        remote, before, check = target(label.replace(" ", "-"))
        extra = ["--block", str(block)] if block else []
        clients.append(Client(label, "ftplib", ftplib_argv(vs, "put", big_local, remote, options=extra),
                              before, check))
    return {"name": "upload", "title": "upload of %d MiB, server root on tmpfs, passive mode" % (size // MIB),
            "kind": "transfer", "bytes": size, "clients": clients}


def noop_case(server):
    n = CONFIG["noops"]
    clients = [Client("zeb32", "zeb32", zeb(server, "noop", str(n))),
               Client("zeb32 pauses off", "zeb32", zeb(server, "noop", str(n), options=["-q"])),
               Client("ftplib", "ftplib", ftplib_argv(server, "noop", str(n)))]
    return {"name": "noop", "title": "%d NOOPs on one connection (%s)" % (n, server.name), "kind": "noop",
            "count": n, "clients": clients}


def small_cases(server, small_local):
    """N small files downloaded in one session, then the same uploaded. Each
    client also runs a session without files, so that the per-file time of
    every client (lftp reports none itself) is the difference of the two."""
    n = CONFIG["small_files"]
    size = os.path.getsize(os.path.join(small_local, "s0000.dat"))
    out_root = os.path.join(WORK, "out", "small")
    os.makedirs(out_root, exist_ok=True)

    def get_target(label):
        out = os.path.join(out_root, label)
        check = lambda: all(same_file(os.path.join(small_local, "s%04d.dat" % i), os.path.join(out, "s%04d.dat" % i))
                            for i in range(n))
        return out, (lambda: fresh_dir(out)), check

    get = []
    for label, options in (("zeb32", []), ("zeb32 pauses off", ["-q"]), ("zeb32 bulk", BULK)):
        out, before, check = get_target(label.replace(" ", "-"))
        get.append(Client(label, "zeb32", zeb(server, "mget", str(n), "small/s", options=options + ["-d", out]),
                          before, check))
        get.append(Client(label + " (session only)", "zeb32", zeb(server, "login", options=options)))
    out, before, check = get_target("lftp")
    get.append(Client("lftp", "lftp", lftp_argv(server, "mget -O %s small/s*.dat" % out), before, check))
    get.append(Client("lftp (session only)", "lftp", lftp_argv(server, "pwd")))
    out, before, check = get_target("ftplib")
    # ftplib's names are relative to the server's directory: it changes into small/ first.
    get.append(Client("ftplib", "ftplib", ftplib_argv(server, "mget", str(n), "small/s", out), before, check))
    get.append(Client("ftplib (session only)", "ftplib", ftplib_argv(server, "login")))

    def put_target(label):
        remote = "upsmall/" + label
        path = server.path(remote)
        check = lambda: all(same_file(os.path.join(small_local, "s%04d.dat" % i), os.path.join(path, "s%04d.dat" % i))
                            for i in range(n))

        def before():
            if not os.path.isdir(server.path("upsmall")):
                server.make_dir("upsmall")
            server.make_dir(remote)
        return remote, before, check

    put = []
    for label, options in (("zeb32", []), ("zeb32 pauses off", ["-q"]), ("zeb32 bulk", BULK)):
        remote, before, check = put_target(label.replace(" ", "-"))
        put.append(Client(label, "zeb32", zeb(server, "mput", str(n), "s", remote, options=options + ["-d", small_local]),
                          before, check))
        put.append(Client(label + " (session only)", "zeb32", zeb(server, "login", options=options)))
    # The round trips of each file with blocking calls and nothing else.
    remote, before, check = put_target("floor")
    put.append(Client("floor", "floor", floor_argv(server, "mput", os.path.join(small_local, "s"), remote,
                                                   options=["-n", str(n)]), before, check))
    put.append(Client("floor (session only)", "floor", floor_argv(server, "mput", os.path.join(small_local, "s"),
                                                                  remote, options=["-n", "0"])))
    remote, before, check = put_target("lftp")
    put.append(Client("lftp", "lftp", lftp_argv(server, "mput -O %s %s/s*.dat" % (remote, small_local)), before, check))
    put.append(Client("lftp (session only)", "lftp", lftp_argv(server, "pwd")))
    remote, before, check = put_target("ftplib")
    put.append(Client("ftplib", "ftplib", ftplib_argv(server, "mput", str(n), "s", small_local, remote), before, check))
    put.append(Client("ftplib (session only)", "ftplib", ftplib_argv(server, "login")))
    common = {"kind": "small", "count": n, "file_bytes": size, "bytes": n * size}
    return [dict(common, name="small-download", clients=get,
                 title="%d files of %d KiB downloaded in one session (%s)" % (n, size // 1024, server.name)),
            dict(common, name="small-upload", clients=put,
                 title="%d files of %d KiB uploaded in one session (%s)" % (n, size // 1024, server.name))]


def multi_case(vs, multi_remote_size):
    n = CONFIG["channels"]
    source = vs.path("multi.dat")
    clients = []
    # Into local disk like the other downloads, and once into tmpfs, where
    # the files cost the client less to write: the difference is the disk's.
    for label, options, out in (("zeb32", [], os.path.join(WORK, "out", "multi")),
                                ("zeb32 pauses off", ["-q"], os.path.join(WORK, "out", "multi")),
                                ("zeb32 pauses off, into tmpfs", ["-q"], os.path.join(SHM_WORK, "multi")),
                                ("zeb32 bulk", BULK, os.path.join(WORK, "out", "multi")),
                                ("zeb32 bulk, into tmpfs", BULK, os.path.join(SHM_WORK, "multi")),
                                # Not the target's one thread: the same channels
                                # spread over threads, each driving its share.
                                ("zeb32 bulk, 2 threads", BULK + ["-t", "2"], os.path.join(WORK, "out", "multi")),
                                ("zeb32 bulk, 4 threads", BULK + ["-t", "4"], os.path.join(WORK, "out", "multi")),
                                ("zeb32 bulk, 4 threads, into tmpfs", BULK + ["-t", "4"],
                                 os.path.join(SHM_WORK, "multi"))):
        def check(out=out):
            return all(same_file(source, os.path.join(out, "m%02d.dat" % i)) for i in range(n))
        clients.append(Client(label, "zeb32", zeb(vs, "multi", str(n), "multi.dat", "m", options=options + ["-d", out]),
                              lambda out=out: fresh_dir(out), check))
    return {"name": "multi", "title": "%d channels from one thread (unless the row names threads), non-blocking, %d MiB each"
                     % (n, multi_remote_size // MIB),
            "kind": "multi", "bytes": n * multi_remote_size, "count": n, "clients": clients}


def curl_tls(server, ca):
    """The protocol and cipher curl --ssl-reqd negotiates with server (one
    listing with -v, not timed)."""
    done = subprocess.run(["curl", "-sS", "-v", "--ssl-reqd", "--cacert", ca, "--ftp-pasv", "-l", server.url() + "/"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    for line in done.stderr.decode(errors="replace").splitlines():
        if "SSL connection using" in line:
            # "* SSL connection using TLSv1.3 / TLS_AES_256_GCM_SHA384"
            return line.split("SSL connection using", 1)[1].strip().replace(" / ", " ")
    return "?"


def tls_cases(vt, big_local):
    """The large file over FTPS (AUTH TLS, PROT P) from and to the vsftpd TLS
    server with its default require_ssl_reuse=YES, beside curl --ssl-reqd
    with the run's test CA: zeb32 on the bulk path as the tools run it, and
    on the designed step with the pauses off."""
    ca = os.environ["ZEB_TLS_CA"]
    tls = ["-s", ca]
    size = os.path.getsize(big_local)
    here = os.path.dirname(big_local)
    out = os.path.join(WORK, "out", "tls-download")
    os.makedirs(out, exist_ok=True)
    curl_tls_args = ["curl", "-sS", "--ssl-reqd", "--cacert", ca, "--ftp-pasv"]

    def down_target(label):
        path = os.path.join(out, label + ".dat")
        return path, (lambda: remove(path)), (lambda: same_file(big_local, path))

    down = []
    for label, options in (("zeb32 bulk", BULK), ("zeb32 designed, pauses off", ["-q"])):
        path, before, check = down_target(label.replace(" ", "-").replace(",", ""))
        down.append(Client(label, "zeb32", zeb(vt, "get", "big.dat", os.path.basename(path),
                                               options=tls + options + ["-d", out]), before, check))
    path, before, check = down_target("curl")
    down.append(Client("curl --ssl-reqd", "curl", curl_tls_args + ["-o", path, vt.url() + "/big.dat"], before, check))

    up = vt.path("tlsup")

    def up_target(label):
        path = os.path.join(up, label + ".dat")

        def before():
            # Made here: the download case before removes what it leaves.
            if not os.path.isdir(up):
                vt.make_dir("tlsup")
            remove(path)
        return "tlsup/%s.dat" % label, before, (lambda: same_file(big_local, path))

    put = []
    for label, options in (("zeb32 bulk", BULK), ("zeb32 designed 8192, pauses off", ["-b", "8192", "-q"])):
        remote, before, check = up_target(label.replace(" ", "-").replace(",", ""))
        put.append(Client(label, "zeb32", zeb(vt, "put", os.path.basename(big_local), remote,
                                              options=tls + options + ["-d", here]), before, check))
    remote, before, check = up_target("curl")
    put.append(Client("curl --ssl-reqd", "curl", curl_tls_args + ["-T", big_local, vt.url() + "/" + remote],
                      before, check))
    negotiated = {"curl": curl_tls(vt, ca)}
    common = {"kind": "transfer", "bytes": size, "tls": negotiated}
    return [dict(common, name="tls-download", clients=down,
                 title="FTPS download of %d MiB to local disk, passive mode (%s)" % (size // MIB, vt.name)),
            dict(common, name="tls-upload", clients=put,
                 title="FTPS upload of %d MiB, server root on tmpfs, passive mode (%s)" % (size // MIB, vt.name))]


def aio_argv(server, client, *args, channels=1):
    return [PYTHON, AIO_CLIENT, "--client", client, "--channels", str(channels), server.port, server.user,
            server.password, *args]


def aio_cases(vs, small_server, big_local, small_local):
    """zeb32.aio against aioftp, each on one asyncio event loop: the small
    files over 8 sessions at once, and the large file over one."""
    n = CONFIG["small_files"]
    size = os.path.getsize(os.path.join(small_local, "s0000.dat"))
    small, large = [], []
    for label, client in (("zeb32.aio", "zeb32"), ("aioftp", "aioftp")):
        out = os.path.join(WORK, "out", "aio-small", client)

        def check(out=out):
            return all(same_file(os.path.join(small_local, "s%04d.dat" % i), os.path.join(out, "s%04d.dat" % i))
                       for i in range(n))
        group = "zeb32" if client == "zeb32" else "aioftp"
        small.append(Client(label + " 8 sessions", group,
                            aio_argv(small_server, client, "mget", str(n), "small/s", out, channels=8),
                            lambda out=out: fresh_dir(out), check))
        small.append(Client(label + " 8 sessions (session only)", group,
                            aio_argv(small_server, client, "login", channels=8)))
        path = os.path.join(WORK, "out", "aio-large", client + ".dat")

        def before(path=path):
            # The case before removed the folder of what it wrote.
            os.makedirs(os.path.dirname(path), exist_ok=True)
            remove(path)
        large.append(Client(label, group,
                            aio_argv(vs, client, "get", "big.dat", path),
                            before, lambda path=path: same_file(big_local, path)))
    big = os.path.getsize(big_local)
    return [{"name": "aio-small", "kind": "small", "count": n, "file_bytes": size, "bytes": n * size,
             "title": "asyncio: %d files of %d KiB over 8 sessions on one event loop (%s)"
                      % (n, size // 1024, small_server.name), "clients": small},
            {"name": "aio-large", "kind": "transfer", "bytes": big,
             "title": "asyncio: download of %d MiB to local disk, passive mode" % (big // MIB), "clients": large}]


# ---- loopback reference --------------------------------------------------

def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def iperf(length, seconds=3):
    """Loopback TCP rate in MB/s with reads and writes of length bytes."""
    port = free_port()
    # -1: the server ends after one test; timeout ends it in any case.
    server = subprocess.Popen(["timeout", str(seconds + 30), "iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(10):
            time.sleep(0.3)
            done = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-l", str(length),
                                   "-t", str(seconds), "-J"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=seconds + 15)
            if done.returncode == 0:
                result = json.loads(done.stdout)
                return result["end"]["sum_received"]["bits_per_second"] / 8 / 1e6
        raise ValueError("iperf3 client failed: " + done.stdout.decode(errors="replace")[-300:])
    finally:
        server.kill()
        server.wait()


def disk_reference(size):
    """What writing a file of size bytes to the local disk costs in writes of
    4095 bytes (one download step's block) and of 16 KiB: MB/s, median of three."""
    rates = {}
    path = os.path.join(WORK, "disk-reference.dat")
    for block in (4095, 16384):
        samples = []
        for _ in range(3):
            remove(path)
            started = time.perf_counter()
            subprocess.run(["dd", "if=/dev/zero", "of=" + path, "bs=%d" % block, "count=%d" % (size // block),
                            "status=none"], check=True)
            samples.append((size // block) * block / (time.perf_counter() - started) / 1e6)
        remove(path)
        rates[str(block)] = statistics.median(samples)
        say("local disk, %d-byte writes: %.0f MB/s" % (block, rates[str(block)]))
    return rates


def loopback_reference():
    rates = {}
    # 131072 is iperf3's own default length, the reference of the bulk path.
    for length in (4095, 8192, 1024, 131072):
        samples = []
        for _ in range(3):
            try:
                samples.append(iperf(length))
            except (subprocess.SubprocessError, ValueError, KeyError) as error:
                say("iperf3 with %d bytes failed: %s" % (length, error))
        if samples:
            rates[str(length)] = statistics.median(samples)
            say("loopback TCP, %d-byte reads and writes: %.0f MB/s" % (length, rates[str(length)]))
    return rates


# ---- run ---------------------------------------------------------------------

def build_client():
    os.makedirs(WORK, exist_ok=True)
    subprocess.run(["cc", "-std=c11", "-O2", "-Wall", "-Wextra", "-Wshadow", "-Wformat=2", "-Werror",
                    "-pthread", "-I", os.path.join(ROOT, "lib", "include"), os.path.join(HERE, "zebbench.c"),
                    "-L", LIBDIR, "-lzeb32", "-o", ZEBBENCH], check=True)
    subprocess.run(["cc", "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", os.path.join(HERE, "floor.c"),
                    "-o", FLOOR], check=True)


def versions(vs):
    def first_line(argv):
        try:
            out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20).stdout
            return out.decode(errors="replace").strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return "?"

    def package(name):
        return first_line(["dpkg-query", "-W", "-f=${Version}", name])

    commit = first_line(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           stdout=subprocess.PIPE).stdout.strip()
    return {
        "zeb32": "2.3.0 build 8, commit %s%s" % (commit, " (with local changes)" if dirty else ""),
        "vsftpd": "%s (Debian %s)" % (vs.version, package("vsftpd")),
        "pyftpdlib": os.environ.get("ZEB_PYFTPDLIB_VERSION", "?"),
        "curl": first_line(["curl", "--version"]),
        "lftp": first_line(["lftp", "--version"]),
        "python": first_line([PYTHON, "--version"]),
        "iperf3": first_line(["iperf3", "--version"]),
        "compiler": first_line(["cc", "--version"]),
        "valgrind": first_line(["valgrind", "--version"]),
        "aioftp": package("python3-aioftp"),
    }


def machine():
    model = "?"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        memory = int(info.readline().split()[1]) // 1024 // 1024
    disk = subprocess.run(["findmnt", "-n", "-o", "SOURCE,FSTYPE", "-T", WORK], stdout=subprocess.PIPE).stdout
    return {"cpu": model, "cores": os.cpu_count(), "memory_gib": memory, "kernel": platform.release(),
            "os": platform.freedesktop_os_release().get("PRETTY_NAME", "?"),
            "local_disk": disk.decode().strip(), "server_root": os.environ.get("ZEB_VSFTPD_ROOT", "?")}


def mirror_cases(vs, small_local):
    """The small files as a tree mirrored down and up on 4 connections, by
    zebftp beside lftp's mirror, and each mirror run a second time with
    nothing changed, when it only compares."""
    n = CONFIG["small_files"]
    size = os.path.getsize(os.path.join(small_local, "s0000.dat"))
    names = ["s%04d.dat" % i for i in range(n)]
    source = vs.make_dir("mirror-src")
    for name in names:
        copy_into(os.path.join(small_local, name), os.path.join(source, name))
    out_root = os.path.join(WORK, "out", "mirror")

    def zebftp(*words):
        return [ZEBFTP, "-q", "-P", "4", vs.url() + "/", *words]

    def lftp(script):
        return lftp_argv(vs, "mirror --parallel=4 " + script)

    def same(a, b):
        return lambda: all(same_file(os.path.join(a, f), os.path.join(b, f)) for f in names)

    def prepared(argv, before):
        """A target the mirror has filled once already, outside the timing."""
        before()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       env=dict(os.environ, LD_LIBRARY_PATH=LIBDIR), timeout=900)
        return lambda: None

    cases = []
    for again in (False, True):
        down, up = [], []
        for label in ("zebftp", "lftp"):
            # The targets of the second runs are filled when the cases are made,
            # outside the folder each case's end clears.
            out = os.path.join(WORK, "mirror-again", label) if again else os.path.join(out_root, label)
            argv = zebftp("get", "-r", "mirror-src", out) if label == "zebftp" else lftp("mirror-src " + out)
            before = lambda out=out: fresh_dir(out)
            down.append(Client(label + " -P 4", label.replace("zebftp", "zeb32"), argv,
                               prepared(argv, before) if again else before, same(source, out)))
            remote = "mirrorup/%s%s" % (label, "-again" if again else "")
            argv = (zebftp("put", "-r", small_local, remote) if label == "zebftp"
                    else lftp("-R %s %s" % (small_local, remote)))

            def before(remote=remote):
                if not os.path.isdir(vs.path("mirrorup")):
                    vs.make_dir("mirrorup")
                remove(vs.path(remote))
            up.append(Client(label + " -P 4", label.replace("zebftp", "zeb32"), argv,
                             prepared(argv, before) if again else before, same(small_local, vs.path(remote))))
        what = "a second time, nothing changed" if again else "into an empty target"
        common = {"kind": "mirror", "count": n, "file_bytes": size, "bytes": n * size}
        cases.append(dict(common, name="mirror-down" + ("-again" if again else ""), clients=down,
                          title="A mirror of %d files of %d KiB downloaded on 4 connections, %s (vsftpd)"
                          % (n, size // 1024, what)))
        cases.append(dict(common, name="mirror-up" + ("-again" if again else ""), clients=up,
                          title="A mirror of %d files of %d KiB uploaded on 4 connections, %s (vsftpd)"
                          % (n, size // 1024, what)))
    return cases


PACED_SERVER = os.path.join(HERE, "paced_server.py")


class PacedServer:
    """bench/paced_server.py in a process of its own (its CPU is no
    client's), on a free port; any user logs in."""

    def __init__(self, reply_delay, size, rate):
        self.port = str(free_port())
        self.user, self.password, self.name = "bench", "bench", "paced"
        self.size = size
        self.process = subprocess.Popen([PYTHON, PACED_SERVER, "--port", self.port, "--reply-delay", str(reply_delay),
                                         "--size", str(size), "--rate", str(rate)], stdout=subprocess.PIPE)
        atexit.register(self.stop)
        if self.process.stdout.readline().strip() != b"ready":
            raise RuntimeError("the paced server did not start")

    def url(self):
        return "ftp://%s:%s@127.0.0.1:%s" % (self.user, self.password, self.port)

    def stop(self):
        self.process.kill()
        self.process.wait()


def waits_cases():
    """What a wait costs: the CPU of each client while a slow server makes it
    wait, each client a whole process, and 32 idle sessions on one loop."""
    size, rate = CONFIG["paced_mb"] * 1000 * 1000, CONFIG["paced_rate_mb"] * 1e6
    delay = CONFIG["reply_delay"]
    slow_reply = PacedServer(delay, size, rate)
    paced = PacedServer(0, size, rate)
    pattern = os.path.join(WORK, "data", "paced-pattern.dat")
    os.makedirs(os.path.dirname(pattern), exist_ok=True)
    block = bytes(range(256)) * 256
    with open(pattern, "wb") as out:
        for _ in range(size // len(block)):
            out.write(block)
        out.write(block[:size % len(block)])
    out_dir = os.path.join(SHM_WORK, "paced")

    def clients(server, get):
        """Each client doing the one thing: the PWD, or the download."""
        made = []

        def add(label, group, argv, path=None):
            def before(path=path):
                os.makedirs(out_dir, exist_ok=True)
                if path:
                    remove(path)
            check = (lambda path=path: same_file(pattern, path)) if path else None
            made.append(Client(label, group, argv, before, check))
            made[-1].exact = True

        def at(label):
            return os.path.join(out_dir, label.replace(" ", "-").replace(".", "") + ".dat")

        for label, extra in (("zeb32 blocking", []), ("zeb32 caller-driven, zebWait", ["-w"])):
            if get:
                add(label, "zeb32", zeb(server, "get", "paced.dat", os.path.basename(at(label)),
                                        options=["-q", "-d", out_dir] + extra), at(label))
            else:
                add(label, "zeb32", zeb(server, "pwd", options=["-q"] + extra))
        add("zeb32 Python blocking (zeb32.ftplib)", "zeb32",
            ftplib_argv(server, "get", "paced.dat", at("zeb32-python"), options=["--zeb32"]) if get
            else ftplib_argv(server, "pwd", options=["--zeb32"]), at("zeb32-python") if get else None)
        add("zebftp", "zeb32", [ZEBFTP, "-q", server.url() + "/", "get", "paced.dat", at("zebftp")] if get
            else [ZEBFTP, "-q", server.url() + "/", "pwd"], at("zebftp") if get else None)
        add("zeb32.aio", "zeb32", aio_argv(server, "zeb32", "get", "paced.dat", at("zeb32.aio")) if get
            else aio_argv(server, "zeb32", "pwd"), at("zeb32.aio") if get else None)
        add("curl", "curl", ["curl", "-sS", "--ftp-pasv", "-o", at("curl"), server.url() + "/paced.dat"] if get
            else ["curl", "-sS", "-o", "/dev/null", server.url() + "/"], at("curl") if get else None)
        add("lftp", "lftp", lftp_argv(server, "get paced.dat -o %s" % at("lftp") if get else "quote PWD"),
            at("lftp") if get else None)
        add("ftplib", "ftplib", ftplib_argv(server, "get", "paced.dat", at("ftplib")) if get
            else ftplib_argv(server, "pwd"), at("ftplib") if get else None)
        add("aioftp", "aioftp", aio_argv(server, "aioftp", "get", "paced.dat", at("aioftp")) if get
            else aio_argv(server, "aioftp", "pwd"), at("aioftp") if get else None)
        return made

    n, idle = CONFIG["idle_sessions"], CONFIG["idle_seconds"]
    idlers = [Client("zeb32.aio", "zeb32", aio_argv(paced, "zeb32", "idle", str(idle), channels=n)),
              Client("aioftp", "aioftp", aio_argv(paced, "aioftp", "idle", str(idle), channels=n))]
    for client in idlers:
        client.exact = True
    return [
        {"name": "waits-reply", "kind": "wait", "wait": "reply", "clients": clients(slow_reply, False),
         "title": "Waiting for a reply: a server that answers PWD after %g s (curl: the PWD of its login and an "
                  "empty LIST)" % delay},
        {"name": "waits-download", "kind": "wait", "wait": "download", "bytes": size, "clients": clients(paced, True),
         "title": "Waiting for the data: a download of %d MB sent at %g MB/s" % (CONFIG["paced_mb"],
                                                                                CONFIG["paced_rate_mb"])},
        {"name": "waits-idle", "kind": "idle", "count": n, "seconds": idle,
         "clients": idlers,
         "title": "%d idle sessions on one event loop for %g s" % (n, idle)},
    ]


def server_listener(server):
    """The pid of the server's listening process (found by its config file,
    beside its root), whose reaped sessions add up in its children's CPU."""
    conf = os.path.join(os.path.dirname(server.root), "vsftpd.conf")
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                argv = open("/proc/%s/cmdline" % entry, "rb").read().split(b"\0")
            except OSError:
                continue
            if len(argv) > 1 and argv[1].decode(errors="replace") == conf:
                return int(entry)
    return None


def children_cpu(pid):
    """CPU seconds of the reaped children of pid (cutime + cstime)."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


def zebftp_put_case(vs, big_local):
    """The large file uploaded by zebftp beside curl and lftp, each a whole
    process: the rate and what it costs of the processor. Beside them the
    ways the bulk path could send it, each through zebbench in the caller-
    driven style with zebWait as zebftp steps it: sendfile in calls of 1 MiB,
    256 KiB and 64 KiB, with the kernel's send buffer or a fixed one, and
    copies of 64, 128 and 256 KiB. The server's CPU per run (its sessions,
    reaped) says which way of sending costs the receiving side more."""
    size = os.path.getsize(big_local)
    here = os.path.dirname(big_local)
    up = vs.make_dir("up")
    variants = [("zebftp", "zeb32", [ZEBFTP, "-q", vs.url() + "/", "put", big_local, "up/zebftp.dat"]),
                ("curl", "curl", ["curl", "-sS", "--ftp-pasv", "-T", big_local, vs.url() + "/up/curl.dat"]),
                ("lftp", "lftp", lftp_argv(vs, "put %s -o up/lftp.dat" % big_local))]
    for label, options in (("sendfile 1 MiB a call", ["-k", str(MIB)]),
                           ("sendfile 256 KiB a call", ["-k", str(256 << 10)]),
                           ("sendfile 64 KiB a call", ["-k", str(64 << 10)]),
                           ("sendfile 1 MiB a call, SO_SNDBUF 1 MiB", ["-k", str(MIB), "-S", str(MIB)]),
                           ("sendfile 1 MiB a call, SO_SNDBUF 4 MiB", ["-k", str(MIB), "-S", str(4 * MIB)]),
                           ("copies of 64 KiB", ["-c", "-k", str(64 << 10)]),
                           ("copies of 128 KiB", ["-c", "-k", str(128 << 10)]),
                           ("copies of 256 KiB", ["-c", "-k", str(256 << 10)])):
        name = "v%d" % len(variants)
        variants.append(("zeb32 bulk, " + label, "zeb32",
                         zeb(vs, "put", os.path.basename(big_local), "up/%s.dat" % name,
                             options=["-q", "-w", "-d", here] + options)))
    listener = server_listener(vs)
    clients = []
    for label, group, argv in variants:
        target = os.path.join(up, os.path.basename(argv[-1]) if label.startswith("zeb32 bulk") else label + ".dat")
        client = Client(label, group, argv, lambda: vs.make_dir("up"), lambda target=target: same_file(big_local, target))
        client.server_cpu = (lambda: children_cpu(listener)) if listener else None
        client.exact = True  # CPU in microseconds: sendfile costs about a tenth of a second per GiB
        clients.append(client)
    return {"name": "zebftp-put", "title": "zebftp put of %d MiB beside curl and lftp and the bulk path's ways of "
                     "sending, server root on tmpfs, passive mode" % (size // MIB), "kind": "transfer", "bytes": size,
            "server_cpu": listener is not None, "clients": clients}


def streams_case(vs, big_local, multi_size):
    """The bulk path on 32 channels from one thread beside one bulk stream in
    the same rounds, both into tmpfs: the aggregate rate of the transfers."""
    n = CONFIG["channels"]
    out = os.path.join(SHM_WORK, "streams")
    multi_source, big_source = vs.path("multi.dat"), vs.path("big.dat")
    clients = [
        Client("zeb32 bulk, %d channels, one thread" % n, "zeb32",
               zeb(vs, "multi", str(n), "multi.dat", "m", options=BULK + ["-d", out]), lambda: fresh_dir(out),
               lambda: all(same_file(multi_source, os.path.join(out, "m%02d.dat" % i)) for i in range(n))),
        Client("zeb32 bulk, %d channels, one thread, zebWait" % n, "zeb32",
               zeb(vs, "multi", str(n), "multi.dat", "m", options=BULK + ["-w", "-d", out]), lambda: fresh_dir(out),
               lambda: all(same_file(multi_source, os.path.join(out, "m%02d.dat" % i)) for i in range(n))),
        Client("zeb32 bulk, one stream", "zeb32", zeb(vs, "multi", "1", "big.dat", "b", options=BULK + ["-d", out]),
               lambda: fresh_dir(out), lambda: same_file(big_source, os.path.join(out, "b00.dat")))]
    return {"name": "streams", "kind": "streams", "count": n, "clients": clients,
            "title": "The bulk path: %d channels of %d MiB from one thread beside one stream of %d MiB, into tmpfs"
                     % (n, multi_size // MIB, os.path.getsize(big_local) // MIB)}


def wanted(name):
    cases = CONFIG["cases"]
    return cases == "all" or any(name.startswith(c) for c in cases.split(","))


def cmd_run():
    build_client()
    vs = Server("vsftpd")
    small_server = Server(CONFIG["small_server"])
    data = os.path.join(WORK, "data")
    say("making the files")
    big_local = random_file(os.path.join(data, "big.dat"), CONFIG["big_mib"] * MIB)
    copy_into(big_local, vs.path("big.dat"))
    multi_size = CONFIG["multi_mib"] * MIB
    with open(big_local, "rb") as source, open(vs.path("multi.dat"), "wb") as target:
        target.write(source.read(multi_size))
    small_local = fresh_dir(os.path.join(data, "small"))
    small_remote = small_server.make_dir("small")
    for i in range(CONFIG["small_files"]):
        name = "s%04d.dat" % i
        random_file(os.path.join(small_local, name), CONFIG["small_kib"] * 1024)
        copy_into(os.path.join(small_local, name), os.path.join(small_remote, name))

    started = time.time()
    date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    results = {"config": CONFIG, "machine": machine(), "versions": versions(vs), "date": date, "cases": []}
    # A run of some cases only (ZEB_BENCH_CASES) goes into the results of the
    # last whole run: its cases replace those of the same name, each case
    # keeps the date, commit and sizes it was measured with, and the
    # references of the whole run stay.
    path = os.path.join(WORK, "results.json")
    earlier = None
    if CONFIG["cases"] != "all" and os.path.exists(path):
        earlier = json.load(open(path))
        say("adding to the results of %s" % earlier["date"])
    if earlier and "loopback" in earlier:
        results["loopback"], results["disk"] = earlier["loopback"], earlier.get("disk", {})
    else:
        say("loopback reference (iperf3)")
        results["loopback"] = loopback_reference()
        results["disk"] = disk_reference(CONFIG["big_mib"] * MIB)
    tls_servers = os.environ.get("ZEB_TLS_SERVERS", "").split()
    # Each case is made right before it runs: the one before it removed
    # what it wrote.
    makers = [("download-passive", lambda: [download_case(vs, big_local, active=False)]),
              ("download-active", lambda: [download_case(vs, big_local, active=True)]),
              ("upload", lambda: [upload_case(vs, big_local)]),
              ("noop", lambda: [noop_case(small_server)]),
              ("small", lambda: small_cases(small_server, small_local)),
              ("multi", lambda: [multi_case(vs, multi_size)]),
              ("aio", lambda: aio_cases(vs, small_server, big_local, small_local)),
              ("mirror", lambda: mirror_cases(vs, small_local)),
              ("waits", waits_cases),
              ("zebftp-put", lambda: [zebftp_put_case(vs, big_local)]),
              ("streams", lambda: [streams_case(vs, big_local, multi_size)])]
    if "vsftpdtls" in tls_servers:
        makers.append(("tls", lambda: tls_cases(Server("vsftpdtls"), big_local)))
    for name, make in makers:
        if not wanted(name):
            continue
        for case in make():
            run_case(case)
            results["cases"].append({k: v for k, v in case.items() if k != "clients"} | {
                "measured": {"date": date, "zeb32": results["versions"]["zeb32"], "runs": CONFIG["runs"],
                             "warmup": CONFIG["warmup"], "big_mib": CONFIG["big_mib"]},
                "clients": [{"label": c.label, "group": c.group, "verified": c.verified, "runs": c.runs}
                            for c in case["clients"]]})
            # Free the page cache and the disk of what this case wrote.
            remove(os.path.join(WORK, "out"))
            remove(SHM_WORK)
            remove(vs.path("up"))
            remove(small_server.path("upsmall"))
            remove(vs.path("tlsup"))
    remove(vs.path("mirrorup"))
    remove(vs.path("mirror-src"))
    remove(os.path.join(WORK, "mirror-again"))
    results["seconds"] = time.time() - started
    if earlier:
        names = {c["name"] for c in results["cases"]}
        kept = [c for c in earlier["cases"] if c["name"] not in names]
        later = results
        results = dict(earlier, cases=kept + later["cases"])
        # A later run of the same cases replaces the note of the earlier one.
        added = [a for a in earlier.get("added", []) if not set(a["cases"]) <= names]
        results["added"] = added + [{"date": date, "cases": sorted(names), "zeb32": later["versions"]["zeb32"],
                                     "seconds": later["seconds"]}]
    with open(path, "w") as out:
        json.dump(results, out, indent=1)
    say("measured in %.0f s; results in %s" % (time.time() - started, path))


# ---- profile -----------------------------------------------------------------

def callgrind(label, argv, export, mib):
    """Instructions executed inside export (inclusive: the library and the C
    library below it, not the kernel), per MiB moved."""
    out = os.path.join(WORK, "callgrind.%s.out" % label)
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, *argv],
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True,
                   env=dict(os.environ, LD_LIBRARY_PATH=LIBDIR), timeout=1200)
    report = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                            stdout=subprocess.PIPE, check=True).stdout.decode(errors="replace")
    for line in report.splitlines():
        if ":" + export + " " in line or line.rstrip().endswith(":" + export) or (" " + export + " ") in line:
            count = int(line.split()[0].replace(",", ""))
            return count / mib
    raise RuntimeError("no %s in the callgrind report of %s" % (export, label))


def syscalls(label, argv, mib):
    """System calls of one run (strace -c -f), per MiB moved: the total and
    the calls by name."""
    out = os.path.join(WORK, "strace.%s.txt" % label.replace(" ", "-"))
    subprocess.run(["strace", "-f", "-c", "-o", out, *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   check=True, env=dict(os.environ, LD_LIBRARY_PATH=LIBDIR), timeout=600)
    by_name = {}
    for line in open(out):
        fields = line.split()
        # "% time  seconds  usecs/call  calls  [errors]  syscall"
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            by_name[fields[-1]] = int(fields[3]) / mib
    return {"total": sum(by_name.values()), "by_name": by_name}


def cmd_profile():
    build_client()
    vs = Server("vsftpd")
    mib = CONFIG["profile_mib"]
    prof = os.path.join(WORK, "profile")
    fresh_dir(prof)
    source = random_file(os.path.join(WORK, "data", "profile.dat"), mib * MIB)
    copy_into(source, vs.path("profile.dat"))
    up = vs.make_dir("profile-up")
    counts = {}
    counts["download"] = callgrind("download", zeb(vs, "get", "profile.dat", "p.dat", options=["-q", "-d", prof]),
                                   "zebGetFile", mib)
    counts["download bulk"] = callgrind("downloadbulk", zeb(vs, "get", "profile.dat", "pb.dat", options=BULK + ["-d", prof]),
                                        "zebGetFile", mib)
    counts["upload bulk"] = callgrind("uploadbulk", zeb(vs, "put", "profile.dat", "profile-up/pb.dat",
                                                        options=BULK + ["-d", os.path.dirname(source)]), "zebPutFile", mib)
    for block in (1024, 8192):
        counts["upload %d" % block] = callgrind(
            "upload%d" % block,
            zeb(vs, "put", "profile.dat", "profile-up/p%d.dat" % block,
                options=["-q", "-b", str(block), "-d", os.path.dirname(source)]), "zebPutFile", mib)
    for label, count in counts.items():
        say("%s: %.0f instructions per MiB" % (label, count))

    # Which system calls each client makes per MiB, and what a call costs.
    calls = {}
    local = os.path.dirname(source)
    runs = [
        ("download", "zeb32 pauses off", zeb(vs, "get", "profile.dat", "p.dat", options=["-q", "-d", prof])),
        ("download", "zeb32 bulk", zeb(vs, "get", "profile.dat", "pb.dat", options=BULK + ["-d", prof])),
        ("download", "curl", ["curl", "-sS", "--ftp-pasv", "-o", os.path.join(prof, "c.dat"), vs.url() + "/profile.dat"]),
        ("download", "ftplib 65536", ftplib_argv(vs, "get", "profile.dat", os.path.join(prof, "f.dat"),
                                                 options=["--block", "65536"])),
        ("upload 1024", "zeb32 1024 pauses off",
         zeb(vs, "put", "profile.dat", "profile-up/z1.dat", options=["-q", "-b", "1024", "-d", local])),
        ("upload 1024", "ftplib 1024", ftplib_argv(vs, "put", source, "profile-up/f1.dat", options=["--block", "1024"])),
        ("upload 8192", "zeb32 8192 pauses off",
         zeb(vs, "put", "profile.dat", "profile-up/z8.dat", options=["-q", "-b", "8192", "-d", local])),
        ("upload 8192", "curl", ["curl", "-sS", "--ftp-pasv", "-T", source, vs.url() + "/profile-up/c8.dat"]),
        ("upload bulk", "zeb32 bulk", zeb(vs, "put", "profile.dat", "profile-up/zb.dat", options=BULK + ["-d", local])),
    ]
    for path, label, argv in runs:
        calls.setdefault(path, {})[label] = syscalls(label, argv, mib)
        say("%s, %s: %.0f system calls per MiB" % (path, label, calls[path][label]["total"]))
    costs = {}
    cost_probe = os.path.join(WORK, "syscost")
    subprocess.run(["cc", "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", os.path.join(HERE, "syscost.c"),
                    "-o", cost_probe], check=True)
    for line in subprocess.run([cost_probe], stdout=subprocess.PIPE, check=True).stdout.decode().splitlines():
        name, micro = line.split()
        costs[name] = float(micro)
        say("one %s: %.2f µs" % (name, costs[name]))
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE).stdout
    result = {"mib": mib, "commit": commit.decode().strip(), "per_mib": counts, "syscalls": calls, "syscall_us": costs,
              "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}
    with open(os.path.join(WORK, "profile.json"), "w") as out:
        json.dump(result, out, indent=1)
    remove(up)
    remove(prof)


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "run":
        try:
            cmd_run()
        finally:
            remove(SHM_WORK)
    elif command == "profile":
        cmd_profile()
    elif command == "report":
        import report
        report.main(WORK, ROOT)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
