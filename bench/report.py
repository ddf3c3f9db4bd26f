"""Turns the measurements of bench.py into docs/benchmarks.md and
docs/benchmarks.png, and prints the tables. Every figure comes from
results.json and profile.json of the run (and bench/profile-before.json,
the instruction counts measured on the library before its driver step was
made cheap)."""
import json
import os
import statistics

MIB = 1 << 20
GIB = 1 << 30

# What the default pacing costs per file: the half of the close pause for
# which the lock is held (125 -> 62 ms after a download; 500 -> 250 ms after
# an upload) and, for an upload, CloseDelay (50 ms) before the close.
DEFAULT_PAUSE_MS = {"small-download": 62.0, "small-upload": 300.0}


def median(values):
    return statistics.median(values) if values else float("nan")


def cpu(run):
    return run["user"] + run["sys"]


def fmt(value, digits=0):
    if value is None or value != value:
        return "–"
    return "{:,.{}f}".format(value, digits)


def peak_mib(runs):
    """The largest resident set of the runs in MiB; none where a run could
    not measure it."""
    peaks = [r.get("rss_kib") for r in runs]
    return None if any(p is None for p in peaks) else max(peaks) / 1024


def client_map(case):
    return {c["label"]: c for c in case["clients"]}


def paired(a_runs, b_runs, value):
    """Median of the ratios value(a)/value(b) over runs of the same round."""
    ratios = [value(a) / value(b) for a, b in zip(a_runs, b_runs) if value(b)]
    return median(ratios)


def per_file_runs(case, label):
    """Per-file milliseconds of each round: the whole process less the same
    client's session without files, divided by the number of files."""
    clients = client_map(case)
    files = clients[label]["runs"]
    session = clients[label + " (session only)"]["runs"]
    return [(f["wall"] - s["wall"]) * 1000 / case["count"] for f, s in zip(files, session)]


class Table:
    def __init__(self, header):
        self.rows = [header]

    def add(self, *cells):
        self.rows.append([str(c) for c in cells])

    def text(self):
        lines = ["| " + " | ".join(self.rows[0]) + " |", "|" + "---|" * len(self.rows[0])]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows[1:]]
        return "\n".join(lines)


def transfer_table(case):
    # Where the case read the server's CPU of each run, a column says what
    # the client's way of sending cost the receiving side.
    server = case.get("server_cpu", False)
    t = Table(["client", "median wall s", "MB/s (whole process)", "MB/s (transfer only)",
               "CPU s per GiB"] + (["server CPU s per GiB"] if server else []) + ["peak RSS MiB", "bytes exact"])
    for c in case["clients"]:
        runs = c["runs"]
        wall = median([r["wall"] for r in runs])
        sections = [r["section"] for r in runs if "section" in r]
        section_rate = case["bytes"] / median(sections) / 1e6 if sections else None
        served = [fmt(median([r["server_cpu"] for r in runs]) / (case["bytes"] / GIB), 2)] if server else []
        t.add(c["label"], fmt(wall, 3), fmt(case["bytes"] / wall / 1e6), fmt(section_rate),
              fmt(median([cpu(r) for r in runs]) / (case["bytes"] / GIB), 2), *served,
              fmt(peak_mib(runs), 1), "yes" if c["verified"] else "NO")
    return t


def noop_table(case):
    t = Table(["client", "median wall s", "µs per NOOP (the NOOPs only)", "CPU s", "peak RSS MiB"])
    for c in case["clients"]:
        runs = c["runs"]
        t.add(c["label"], fmt(median([r["wall"] for r in runs]), 3),
              fmt(median([r["section"] for r in runs]) * 1e6 / case["count"], 1),
              fmt(median([cpu(r) for r in runs]), 3), fmt(peak_mib(runs), 1))
    return t


def small_table(case):
    t = Table(["client", "median wall s", "ms per file (whole − session)", "ms per file (files only)",
               "CPU s", "peak RSS MiB", "bytes exact"])
    for c in case["clients"]:
        runs = c["runs"]
        session_only = c["label"].endswith("(session only)")
        per_file = None if session_only else median(per_file_runs(case, c["label"]))
        sections = [r["section"] for r in runs if "section" in r]
        section = median(sections) * 1000 / case["count"] if sections and not session_only else None
        t.add(c["label"], fmt(median([r["wall"] for r in runs]), 3), fmt(per_file, 2), fmt(section, 2),
              fmt(median([cpu(r) for r in runs]), 3), fmt(peak_mib(runs), 1),
              "–" if session_only else ("yes" if c["verified"] else "NO"))
    return t


def multi_table(case):
    empty = all("empty_polls" in r for c in case["clients"] for r in c["runs"])
    t = Table(["client", "median wall s", "aggregate MB/s (transfers only)", "CPU s per GiB",
               "peak RSS MiB", "bytes exact"] + (["empty polls (median, all channels)"] if empty else []))
    for c in case["clients"]:
        runs = c["runs"]
        cells = [c["label"], fmt(median([r["wall"] for r in runs]), 3),
                 fmt(case["bytes"] / median([r["section"] for r in runs]) / 1e6),
                 fmt(median([cpu(r) for r in runs]) / (case["bytes"] / GIB), 2),
                 fmt(peak_mib(runs), 1), "yes" if c["verified"] else "NO"]
        if empty:
            cells.append(fmt(median([r["empty_polls"] for r in runs])))
        t.add(*cells)
    return t


def mirror_table(case):
    t = Table(["client", "median wall s", "ms per file (whole process)", "CPU s", "peak RSS MiB", "bytes exact"])
    for c in case["clients"]:
        runs = c["runs"]
        wall = median([r["wall"] for r in runs])
        t.add(c["label"], fmt(wall, 3), fmt(wall * 1000 / case["count"], 2), fmt(median([cpu(r) for r in runs]), 3),
              fmt(peak_mib(runs), 1), "yes" if c["verified"] else "NO")
    return t


# The clients that say what their session cost from just before the connect
# to just after the close (bench/ftplib_client.py, bench/aio_client.py): the
# Python ones, whose process also starts an interpreter and imports modules
# before the first command (0.05 to 0.1 CPU seconds, the same for ftplib,
# aioftp and the zeb32 modules), which is no part of any wait. The bound of
# the waiting rows is applied to that figure for them, to the whole process
# for the others (which start in a few milliseconds).
def session_cpu(runs):
    sessions = [r["session_cpu"] for r in runs if "session_cpu" in r]
    return median(sessions) if sessions and len(sessions) == len(runs) else None


def wait_bound(case):
    curl = client_map(case).get("curl")
    return 2 * median([cpu(r) for r in curl["runs"]]) + 0.010 if curl else None


def wait_table(case):
    """What each client spends of a processor while the server makes it wait:
    the whole process, the session in the process (connect to close) where
    the client says, and the part after the login."""
    bound = wait_bound(case)
    t = Table(["client", "median wall s", "CPU s (whole process)", "CPU s per wall second",
               "CPU s in the process, connect to close", "CPU s of the wait (after the login)",
               "bound: 2 × curl + 10 ms", "bytes exact"])
    for c in case["clients"]:
        runs = c["runs"]
        used = median([cpu(r) for r in runs])
        session = session_cpu(runs)
        sections = [r["section_cpu"] for r in runs if "section_cpu" in r]
        judged = "–"
        if c["group"] == "zeb32" and bound is not None:
            figure, where = (session, "in the process") if session is not None else (used, "whole process")
            judged = "%s (%s, %s)" % (fmt(bound, 3), "met" if figure <= bound else "missed", where)
        t.add(c["label"], fmt(median([r["wall"] for r in runs]), 3), fmt(used, 3),
              fmt(median([cpu(r) / r["wall"] for r in runs]), 4), fmt(session, 4) if session is not None else "–",
              fmt(median(sections), 4) if sections else "–",
              judged, "–" if c["verified"] is None or case.get("wait") != "download" else ("yes" if c["verified"] else "NO"))
    return t


def idle_table(case):
    """Sessions logged in and left alone on one event loop: the process's CPU
    over that time, as a share of one processor."""
    t = Table(["client", "sessions", "idle s (measured)", "CPU s while idle", "% of one processor",
               "CPU s (whole process)"])
    for c in case["clients"]:
        runs = c["runs"]
        t.add(c["label"], case["count"], fmt(median([r["section"] for r in runs]), 3),
              fmt(median([r["section_cpu"] for r in runs]), 4),
              fmt(median([100 * r["section_cpu"] / r["section"] for r in runs]), 3),
              fmt(median([cpu(r) for r in runs]), 3))
    return t


def streams_table(case):
    t = Table(["client", "median wall s", "MB/s (transfers only)", "CPU s per GiB", "peak RSS MiB", "bytes exact"])
    for c in case["clients"]:
        runs = c["runs"]
        t.add(c["label"], fmt(median([r["wall"] for r in runs]), 3),
              fmt(median([r["bytes"] / r["section"] / 1e6 for r in runs])),
              fmt(median([cpu(r) / (r["bytes"] / GIB) for r in runs]), 2),
              fmt(peak_mib(runs), 1), "yes" if c["verified"] else "NO")
    return t


def streams_targets(results, line, runs, rate_ratio):
    """zebftp put at least the fastest peer's rate at no more than half of
    curl's CPU; 32 channels from one thread at least one bulk stream's rate."""
    case = find(results, "zebftp-put")
    if case:
        peers = [c for c in case["clients"] if c["group"] != "zeb32"]
        fastest = min(peers, key=lambda c: median([r["wall"] for r in c["runs"]]))["label"]
        line("zebftp put ÷ the fastest peer (%s, rate)" % fastest, rate_ratio(case, "zebftp", fastest), 1.0)
        z, c = runs(case, "zebftp"), runs(case, "curl")
        line("zebftp put, CPU ÷ curl's", median([cpu(r) for r in z]) / median([cpu(r) for r in c]), 0.5, below=True)
    else:
        line("zebftp put ÷ the fastest peer (rate)", None, 1.0)
    case = find(results, "streams")
    if case:
        one = case["clients"][-1]
        for multi in case["clients"][:-1]:
            ratios = [(a["bytes"] / a["section"]) / (b["bytes"] / b["section"])
                      for a, b in zip(multi["runs"], one["runs"])]
            line("bulk path: %s ÷ one stream (aggregate rate, the same rounds)" % multi["label"], median(ratios), 1.0)
    else:
        line("bulk path: 32 channels from one thread ÷ one stream (rate)", None, 1.0)


def wait_targets(results, line, note):
    """Each zeb32 client at most 2 × curl's CPU + 10 ms: the whole process for
    the clients written in C, the session in the process (connect to close)
    for the Python ones, whose whole process is shown beside it; the idle
    loop under 1 % of one processor."""
    for name in ("waits-reply", "waits-download"):
        case = find(results, name)
        clients = client_map(case) if case else {}
        bound = wait_bound(case) if case else None
        for label in ("zeb32 blocking", "zeb32 caller-driven, zebWait", "zeb32 Python blocking (zeb32.ftplib)",
                      "zebftp", "zeb32.aio"):
            if bound is None or label not in clients:
                line("%s, %s CPU ÷ (2 × curl's + 10 ms)" % (name, label), None, 1.0, below=True)
                continue
            runs = clients[label]["runs"]
            used = median([cpu(r) for r in runs])
            session = session_cpu(runs)
            if session is None:
                line("%s, %s CPU ÷ (2 × curl's + 10 ms = %.3f s), whole process" % (name, label, bound),
                     used / bound, 1.0, below=True)
                continue
            line("%s, %s CPU in the process, connect to close ÷ (2 × curl's + 10 ms = %.3f s)" % (name, label, bound),
                 session / bound, 1.0, below=True)
            # Not the target, shown so that nothing is hidden: the same
            # client as a whole process, the interpreter's start and the
            # imports included.
            note("- %s, %s CPU of the whole process (the interpreter's start and the imports included) ÷ the same "
                 "bound: %.2f (shown beside the target, not judged)" % (name, label, used / bound))
    case = find(results, "waits-idle")
    runs = client_map(case)["zeb32.aio"]["runs"] if case and "zeb32.aio" in client_map(case) else None
    line("%s idle sessions on one zeb32.aio loop, %% of one processor" % (case["count"] if case else "32"),
         median([100 * r["section_cpu"] / r["section"] for r in runs]) if runs else None, 1.0, below=True)


def ratio_table(case):
    """zeb32's ratio to each peer, pair by pair (the same round)."""
    if case["kind"] in ("wait", "idle", "streams"):
        return None
    clients = case["clients"]
    zebs = [c for c in clients if c["group"] == "zeb32" and "session only" not in c["label"]]
    # The floor client is no peer: it is measured against in "Where a step's
    # time goes".
    peers = [c for c in clients if c["group"] not in ("zeb32", "floor") and "session only" not in c["label"]]
    if not peers:
        return None
    kind = case["kind"]
    if kind == "transfer":
        t = Table(["zeb32 ÷ peer (rate, whole process)"] + [p["label"] for p in peers])
        for z in zebs:
            t.add(z["label"], *[fmt(paired(p["runs"], z["runs"], lambda r: r["wall"]), 2) for p in peers])
    elif kind == "mirror":
        t = Table(["zeb32 ÷ peer (time, whole process)"] + [p["label"] for p in peers])
        for z in zebs:
            t.add(z["label"], *[fmt(paired(z["runs"], p["runs"], lambda r: r["wall"]), 2) for p in peers])
    elif kind == "noop":
        t = Table(["zeb32 ÷ peer (time per NOOP)"] + [p["label"] for p in peers])
        for z in zebs:
            t.add(z["label"], *[fmt(paired(z["runs"], p["runs"], lambda r: r["section"]), 2) for p in peers])
    else:
        t = Table(["zeb32 ÷ peer (time per file)"] + [p["label"] for p in peers])
        for z in zebs:
            zf = per_file_runs(case, z["label"])
            cells = []
            for p in peers:
                pf = per_file_runs(case, p["label"])
                cells.append(fmt(median([a / b for a, b in zip(zf, pf) if b > 0]), 2))
            t.add(z["label"], *cells)
    return t


def step_costs(results):
    """zeb32 (pauses off) beside the floor client, which makes the same
    system calls per step without the library, and beside the floor at the
    same sizes without the polls and yields: the differences split zeb32's
    distance from its peer into the library's own work, the step's polls and
    yields, and the step's transfer sizes."""
    rows = [("download-passive", "download", "zeb32 pauses off", "floor", "floor sizes only", "curl"),
            ("upload", "upload, BlockSize 8192", "zeb32 8192 pauses off", "floor 8192", "floor 8192 sizes only", "curl"),
            ("upload", "upload, BlockSize 1024", "zeb32 1024 pauses off", "floor 1024", "floor 1024 sizes only",
             "ftplib 1024")]
    t = Table(["path", "zeb32 pauses off", "floor: the step's calls", "floor: the sizes only", "peer",
               "library (zeb32 − floor)", "polls and yields (floor − sizes)", "sizes (sizes − peer)"])
    measured = False
    for name, title, zeb, floor, sizes, peer in rows:
        case = find(results, name)
        clients = client_map(case) if case else {}
        if not all(label in clients for label in (zeb, floor, sizes, peer)):
            continue
        measured = True
        per_gib = {label: median([cpu(r) for r in clients[label]["runs"]]) / (case["bytes"] / GIB)
                   for label in (zeb, floor, sizes, peer)}
        rate = {label: case["bytes"] / median([r["wall"] for r in clients[label]["runs"]]) / 1e6
                for label in (zeb, floor, sizes, peer)}

        def cell(label):
            return "%s s, %s MB/s" % (fmt(per_gib[label], 2), fmt(rate[label]))

        t.add(title, cell(zeb), cell(floor), cell(sizes), "%s: %s" % (peer, cell(peer)),
              "%+.2f s" % (per_gib[zeb] - per_gib[floor]), "%+.2f s" % (per_gib[floor] - per_gib[sizes]),
              "%+.2f s" % (per_gib[sizes] - per_gib[peer]))
    if not measured:
        return []
    return ["Client CPU seconds per GiB and the rate of the whole process (medians of the same rounds as above). "
            "The floor client (bench/floor.c) speaks FTP on plain sockets and moves the file with exactly the "
            "system calls of one driver step at the step's sizes: for a download a zero-timeout poll, one "
            "receive of at most 4095 bytes, one write and the yield between steps; for an upload a poll of the "
            "control socket, one read of `BlockSize` bytes, a poll of the data socket, the send and the two "
            "yields. \"The sizes only\" leaves the polls and yields out.", "", t.text(), ""]


def bulk_costs(results):
    """The bulk path beside the floor client making only its zero-copy calls
    (or, for the small files, only the round trips every client needs), and
    beside the peer of its target."""
    rows = [("download-passive", "download, passive", ["zeb32 bulk", "floor zero-copy", "curl", "lftp"], "s"),
            ("upload", "upload", ["zeb32 bulk", "floor sendfile", "floor copy 65536", "curl", "lftp"], "s"),
            ("small-upload", "200 small uploads", ["zeb32 bulk", "zeb32 pauses off", "floor", "lftp"], "ms")]
    t = Table(["path", "client", "median wall s", "CPU s per GiB", "÷ the floor (time)"])
    any_row = False
    for name, title, labels, unit in rows:
        case = find(results, name)
        if not case:
            continue
        clients = client_map(case)
        floor_label = next((l for l in labels if l.startswith("floor")), None)
        if floor_label not in clients:
            continue
        for label in labels:
            if label not in clients:
                continue
            runs = clients[label]["runs"]
            if unit == "ms":
                time_cell = "%s ms per file" % fmt(median(per_file_runs(case, label)), 3)
                zf, ff = per_file_runs(case, label), per_file_runs(case, floor_label)
                ratio = median([a / b for a, b in zip(zf, ff) if b > 0])
                cpu_cell = "–"
            else:
                time_cell = fmt(median([r["wall"] for r in runs]), 3)
                ratio = paired(runs, clients[floor_label]["runs"], lambda r: r["wall"])
                cpu_cell = fmt(median([cpu(r) for r in runs]) / (case["bytes"] / GIB), 2)
            t.add(title, label, time_cell, cpu_cell, fmt(ratio, 2))
            any_row = True
    if not any_row:
        return None
    return [t.text(), "",
            "\"floor zero-copy\" (bench/floor.c -z) downloads with a blocking socket, splice() into a 1 MiB pipe and "
            "on into the file, 1 MiB a call, nothing else; \"floor sendfile\" uploads with sendfile() in 1 MiB "
            "calls and \"floor copy 65536\" with reads and sends of 64 KiB; the small-file \"floor\" makes PASV, "
            "connect, STOR, one send, close and the 226 per file with blocking calls alone. Ratios pair by pair, "
            "the same round.", ""]


def find(results, name):
    for case in results["cases"]:
        if case["name"] == name:
            return case
    return None


def targets(results):
    """Each target of the performance issue, met or missed, with its ratio."""
    out = []
    loop = results.get("loopback", {})

    def line(text, ratio, limit, below=False):
        if ratio is None or ratio != ratio:
            out.append("- %s: not measured in this run" % text)
            return
        met = ratio <= limit if below else ratio >= limit
        out.append("- %s: **%s** (%.2f; needs %s %.1f)" % (text, "met" if met else "missed", ratio,
                                                          "≤" if below else "≥", limit))

    def runs(case, label):
        return client_map(case)[label]["runs"] if case and label in client_map(case) else None

    def rate_ratio(case, zeb, peer):
        z, p = runs(case, zeb), runs(case, peer)
        return paired(p, z, lambda r: r["wall"]) if z and p else None

    for mode in ("passive", "active"):
        case = find(results, "download-" + mode)
        for zeb in ("zeb32", "zeb32 pauses off"):
            line("download, %s mode, %s ÷ curl (rate)" % (mode, zeb), rate_ratio(case, zeb, "curl"), 1.0)
            z = runs(case, zeb)
            if z and "4095" in loop:
                rate = case["bytes"] / median([r["wall"] for r in z]) / 1e6
                line("download, %s mode, %s ÷ loopback with 4095-byte reads (%.0f MB/s)" % (mode, zeb, loop["4095"]),
                     rate / loop["4095"], 0.7)
    case = find(results, "upload")
    for zeb in ("zeb32 8192", "zeb32 8192 pauses off"):
        line("upload, %s ÷ curl (rate)" % zeb, rate_ratio(case, zeb, "curl"), 1.0)
    for zeb in ("zeb32 1024", "zeb32 1024 pauses off"):
        line("upload, %s ÷ ftplib 1024 (rate)" % zeb, rate_ratio(case, zeb, "ftplib 1024"), 1.0)
    for name, zebs in (("download-passive", ("zeb32", "zeb32 pauses off")),
                       ("upload", ("zeb32 1024", "zeb32 1024 pauses off", "zeb32 8192", "zeb32 8192 pauses off"))):
        case = find(results, name)
        for zeb in zebs:
            z, c = runs(case, zeb), runs(case, "curl")
            if z and c:
                line("CPU per GiB, %s, %s ÷ curl" % (name, zeb), median([cpu(r) for r in z]) / median([cpu(r) for r in c]),
                     1.0, below=True)
    case = find(results, "noop")
    z, f = runs(case, "zeb32"), runs(case, "ftplib")
    line("NOOP round trip, zeb32 ÷ ftplib", paired(z, f, lambda r: r["section"]) if z and f else None, 1.0, below=True)
    for name in ("small-download", "small-upload"):
        case = find(results, name)
        if not case:
            line("%s, pauses off ÷ lftp (time per file)" % name, None, 1.0, below=True)
            continue
        zf, lf = per_file_runs(case, "zeb32 pauses off"), per_file_runs(case, "lftp")
        line("%s, zeb32 pauses off ÷ lftp (time per file)" % name,
             median([a / b for a, b in zip(zf, lf) if b > 0]), 1.0, below=True)
        excess = median(per_file_runs(case, "zeb32")) - DEFAULT_PAUSE_MS[name]
        line("%s, zeb32 defaults: ms per file beyond the default pauses of %.0f ms" % (name, DEFAULT_PAUSE_MS[name]),
             excess, 1.0, below=True)
    case = find(results, "multi")
    for zeb in ("zeb32", "zeb32 pauses off", "zeb32 pauses off, into tmpfs"):
        z = runs(case, zeb)
        if z and "4095" in loop:
            rate = case["bytes"] / median([r["section"] for r in z]) / 1e6
            line("%d channels, %s, aggregate ÷ loopback with 4095-byte reads" % (case["count"], zeb),
                 rate / loop["4095"], 0.8)
    bulk_targets(results, line, runs, rate_ratio)
    tls_targets(results, line, runs, rate_ratio)
    mirror_targets(results, line, runs)
    wait_targets(results, line, out.append)
    streams_targets(results, line, runs, rate_ratio)
    return out


def mirror_targets(results, line, runs):
    """zebftp's mirrors on 4 connections beside lftp's: the first run within
    0.8 of lftp's time, a second run with nothing changed within 0.5."""
    for name, limit in (("mirror-down", 0.8), ("mirror-up", 0.8), ("mirror-down-again", 0.5), ("mirror-up-again", 0.5)):
        case = find(results, name)
        z, l = runs(case, "zebftp -P 4"), runs(case, "lftp -P 4")
        line("%s, zebftp -P 4 ÷ lftp mirror -P 4 (time)" % name, paired(z, l, lambda r: r["wall"]) if z and l else None,
             limit, below=True)


def tls_targets(results, line, runs, rate_ratio):
    """FTPS: zeb32 on the bulk path (as the tools run it) within 10% of curl
    --ssl-reqd's rate on the same server, at no more CPU per GiB."""
    for name, what in (("tls-download", "download"), ("tls-upload", "upload")):
        case = find(results, name)
        z, c = runs(case, "zeb32 bulk"), runs(case, "curl --ssl-reqd")
        line("TLS: %s, zeb32 bulk ÷ curl --ssl-reqd (rate)" % what, rate_ratio(case, "zeb32 bulk", "curl --ssl-reqd"), 0.9)
        line("TLS: %s, CPU per GiB, zeb32 bulk ÷ curl --ssl-reqd" % what,
             median([cpu(r) for r in z]) / median([cpu(r) for r in c]) if z and c else None, 1.0, below=True)


def measured_note(results, case):
    """Where a case was measured apart from the run named at the top, or
    over TLS: when, with what, and the protocol and cipher of each side."""
    notes = []
    m = case.get("measured")
    if m and m["date"] != results["date"]:
        notes.append("Measured on %s (zeb32 %s), %d counted round(s) after %d warm-up, large file %d MiB." %
                     (m["date"], m["zeb32"], m["runs"], m["warmup"], m["big_mib"]))
    if case.get("tls"):
        sides = []
        for c in case["clients"]:
            seen = sorted({r["tls"] for r in c["runs"] if r.get("tls")})
            if seen:
                sides.append("%s %s" % (c["label"], ", ".join(seen)))
        sides += ["%s %s" % (k, v) for k, v in case["tls"].items()]
        notes.append("Protocol and cipher: " + "; ".join(sides) + ".")
    return notes


def bulk_targets(results, line, runs, rate_ratio):
    """The targets of the bulk transfer path (1 MiB chunks, the pauses off),
    written through line() beside the others."""
    loop = results.get("loopback", {})

    def cpu_ratio(case, a, b):
        x, y = runs(case, a), runs(case, b)
        return median([cpu(r) for r in x]) / median([cpu(r) for r in y]) if x and y else None

    for mode in ("passive", "active"):
        case = find(results, "download-" + mode)
        line("bulk path: download, %s mode, zeb32 bulk ÷ curl (rate)" % mode, rate_ratio(case, "zeb32 bulk", "curl"), 2.0)
        line("bulk path: download, %s mode, zeb32 bulk ÷ lftp (rate)" % mode, rate_ratio(case, "zeb32 bulk", "lftp"), 1.2)
        line("bulk path: download, %s mode, CPU per GiB, zeb32 bulk ÷ curl" % mode,
             cpu_ratio(case, "zeb32 bulk", "curl"), 0.5, below=True)
    case = find(results, "upload")
    if case:
        peers = [c for c in case["clients"] if c["group"] in ("curl", "lftp", "ftplib")]
        fastest = min(peers, key=lambda c: median([r["wall"] for r in c["runs"]]))["label"] if peers else None
        line("bulk path: upload, zeb32 bulk ÷ the fastest peer (%s, rate)" % fastest,
             rate_ratio(case, "zeb32 bulk", fastest) if fastest else None, 1.0)
    line("bulk path: upload, CPU per GiB, zeb32 bulk ÷ curl", cpu_ratio(case, "zeb32 bulk", "curl"), 0.4, below=True)
    case = find(results, "multi")
    for zeb in ("zeb32 bulk", "zeb32 bulk, into tmpfs"):
        z = runs(case, zeb)
        if z and "131072" in loop:
            rate = case["bytes"] / median([r["section"] for r in z]) / 1e6
            line("bulk path: %d channels, %s, aggregate ÷ loopback with iperf3's default 128 KiB (%.0f MB/s)" %
                 (case["count"], zeb, loop["131072"]), rate / loop["131072"], 0.9)
        else:
            line("bulk path: channels, %s, aggregate ÷ loopback with 128 KiB" % zeb, None, 0.9)
    for name in ("small-download", "small-upload"):
        case = find(results, name)
        for zeb in ("zeb32 bulk", "zeb32 pauses off"):
            if not case or zeb not in client_map(case):
                line("bulk path: %s, %s ÷ lftp (time per file)" % (name, zeb), None, 0.6, below=True)
                continue
            zf, lf = per_file_runs(case, zeb), per_file_runs(case, "lftp")
            line("bulk path: %s, %s ÷ lftp (time per file)" % (name, zeb),
                 median([a / b for a, b in zip(zf, lf) if b > 0]), 0.6, below=True)


def chart(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    cases = [c for c in results["cases"] if c["kind"] in ("transfer", "multi")]
    if not cases:
        return False
    fig, axes = plt.subplots(len(cases), 1, figsize=(9, 2.2 + 0.45 * sum(len(c["clients"]) for c in cases)),
                             squeeze=False)
    colours = {"zeb32": "#2b6cb0", "curl": "#dd6b20", "lftp": "#38a169", "ftplib": "#805ad5", "floor": "#a0aec0"}
    loop = results.get("loopback", {}).get("4095")
    for ax, case in zip(axes[:, 0], cases):
        labels, rates, colors = [], [], []
        for c in case["clients"]:
            key = "section" if case["kind"] == "multi" else "wall"
            rates.append(case["bytes"] / median([r[key] for r in c["runs"]]) / 1e6)
            labels.append(c["label"])
            colors.append(colours.get(c["group"], "grey"))
        ax.barh(labels[::-1], rates[::-1], color=colors[::-1])
        for y, rate in enumerate(rates[::-1]):
            ax.text(rate, y, " %.0f" % rate, va="center", fontsize=8)
        if loop:
            ax.axvline(loop, color="black", linestyle="--", linewidth=1, label="loopback TCP, 4095-byte reads")
            ax.legend(fontsize=7, loc="upper right")
        ax.set_title(case["title"], fontsize=9)
        ax.set_xlabel("MB/s (median)", fontsize=8)
        ax.tick_params(labelsize=8)
        ax.set_xlim(0, max(rates + [loop or 0]) * 1.25)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def profile_section(work, root):
    lines = []
    before_path = os.path.join(root, "bench", "profile-before.json")
    after_path = os.path.join(work, "profile.json")
    before = json.load(open(before_path)) if os.path.exists(before_path) else None
    after = json.load(open(after_path)) if os.path.exists(after_path) else None
    if not before and not after:
        return ["No instruction counts were measured (`./run bench profile`)."]
    t = Table(["path (pauses off)", "before: instructions per MiB", "after: instructions per MiB", "after ÷ before"])
    keys = list((after or before)["per_mib"].keys())
    for key in keys:
        b = before["per_mib"].get(key) if before else None
        a = after["per_mib"].get(key) if after else None
        t.add(key, fmt(b), fmt(a), fmt(a / b, 3) if a and b else "–")
    lines.append(t.text())
    lines.append("")
    if before:
        lines.append("Before: commit %s, %s. " % (before["commit"], before["date"]) +
                     ("After: commit %s, %s. " % (after["commit"], after["date"]) if after else ""))
    if after and after.get("syscalls"):
        lines.append("")
        lines.append("System calls per MiB (one run each under `strace -c -f`, %d MiB, pauses off):" % after["mib"])
        lines.append("")
        t = Table(["path", "client", "calls per MiB", "the calls that make them"])
        for path, clients in after["syscalls"].items():
            for label, c in clients.items():
                top = sorted(c["by_name"].items(), key=lambda kv: -kv[1])[:5]
                t.add(path, label, fmt(c["total"]), ", ".join("%s %s" % (n, fmt(v)) for n, v in top))
        lines.append(t.text())
        if after.get("syscall_us"):
            lines.append("")
            calls = {k: v for k, v in after["syscall_us"].items() if k != "sleep62"}
            lines.append("One call on this machine: " + ", ".join("%s %.2f µs" % (k, v) for k, v in calls.items()) + ".")
            if "sleep62" in after["syscall_us"]:
                lines.append("A sleep of 62 ms (`nanosleep`) ends %.0f µs late (median of twenty)." %
                             after["syscall_us"]["sleep62"])
        lines.append("")
    lines.append("Counted by valgrind's callgrind on zebbench moving a %d MiB file: the instructions inside "
                 "`zebGetFile` or `zebPutFile` (the library and the C library below it; the kernel's work in "
                 "the system calls is not counted), divided by the MiB moved." % ((after or before)["mib"]))
    return lines


def main(work, root):
    results = json.load(open(os.path.join(work, "results.json")))
    cfg = results["config"]
    md = ["# Benchmarks", "",
          "Measured by `./run bench` on %s. Every figure below is from that run; the run took %.0f minutes." %
          (results["date"], results["seconds"] / 60), ""]
    for added in results.get("added", []):
        md += ["Cases measured later by `./run bench` with ZEB_BENCH_CASES and added to that run's results: %s "
               "(%s, zeb32 %s, %.0f minutes)." % (", ".join(added["cases"]), added["date"], added["zeb32"],
                                                 added["seconds"] / 60), ""]
    md += ["## Machine", ""]
    m = results["machine"]
    md += ["- CPU: %s, %d cores; memory %d GiB; %s, kernel %s" % (m["cpu"], m["cores"], m["memory_gib"], m["os"], m["kernel"]),
           "- local disk (downloads are written here): %s" % m["local_disk"],
           "- server root (tmpfs): %s" % m["server_root"], ""]
    md += ["## Versions", ""] + ["- %s: %s" % (k, v) for k, v in results["versions"].items()] + [""]
    md += ["## How it is measured", "",
           "- Every client runs as a whole process against the same vsftpd on 127.0.0.1; the clients of a case "
           "run interleaved (A B C A B C …), %d warm-up round(s) and then %d counted rounds; the tables show "
           "medians of the counted rounds." % (cfg["warmup"], cfg["runs"]),
           "- Wall time is taken around the process; CPU seconds (user + system) and peak memory (maximum "
           "resident set) come from `/usr/bin/time -f`. \"Transfer only\", \"the NOOPs only\" and \"files only\" "
           "are the times that zebbench and the ftplib client measure themselves between the end of the "
           "login and the goodbye.",
           "- Ratios are computed pair by pair: the two clients of the same round, then the median of those ratios.",
           "- The bytes of every downloaded and uploaded file are compared with the source once per case and client "
           "(after its warm-up run).",
           "- Every run of the large download and upload cases starts with none of the case's files left (the "
           "downloads on the local disk, the uploads in the server's tmpfs), so that no client runs while the "
           "kernel writes back or holds in memory what the clients before it wrote.",
           "- \"pauses off\" sets `ZEB_SET_CLOSE_PAUSE` and `ZEB_SET_LOGIN_PAUSE` to 0 and `CloseDelay` to 0; "
           "without it zeb32 runs with its default pacing: a 250 ms lock pause after each upload and at the close, "
           "62 ms after each download, 50 ms `CloseDelay` before the end of an upload, 200 ms after PASS and "
           "`SleepTime` + 100 ms in the reply state of PASS.",
           "- Sizes: large file %d MiB, %d small files of %d KiB, %d NOOPs, %d channels of %d MiB each. "
           "Downloads go to a file on local disk, uploads to a vsftpd whose root is on tmpfs. The NOOPs and the "
           "small files use %s." % (cfg["big_mib"], cfg["small_files"], cfg["small_kib"], cfg["noops"],
                                    cfg["channels"], cfg["multi_mib"], cfg["small_server"]),
           "- Loopback reference: iperf3 on 127.0.0.1, one stream, reads and writes of the given length, "
           "median of three 3-second runs: " +
           ", ".join("%s bytes %.0f MB/s" % (k, v) for k, v in results.get("loopback", {}).items()) + ".",
           "- Local disk reference: `dd` writing a file of the large file's size from /dev/zero, median of three: " +
           ", ".join("%s-byte writes %.0f MB/s" % (k, v) for k, v in results.get("disk", {}).items()) +
           " (a zeb32 download writes each received block of at most 4095 bytes in one write).", ""]
    md += ["![Rates of the transfer cases](benchmarks.png)", ""]
    md += ["## Results", ""]
    for case in results["cases"]:
        md += ["### " + case["title"], ""]
        note = measured_note(results, case)
        if note:
            md += [" ".join(note), ""]
        table = {"transfer": transfer_table, "noop": noop_table, "small": small_table, "multi": multi_table,
                 "mirror": mirror_table, "wait": wait_table, "idle": idle_table,
                 "streams": streams_table}[case["kind"]](case)
        md += [table.text(), ""]
        ratios = ratio_table(case)
        if ratios:
            md += [ratios.text(), ""]
    costs = step_costs(results)
    if costs:
        md += ["## Where a step's time goes", ""] + costs
    bulk = bulk_costs(results)
    if bulk:
        md += ["## Where the bulk path's time goes", ""] + bulk
    md += ["## Targets", "",
           "Each target of the performance issue, judged on the medians and paired ratios above; the reasons for "
           "the missed ones, from the profile, are under \"Why the missed targets are missed\" below.", ""]
    md += targets(results) + [""]
    md += ["## Instructions per MiB", ""] + profile_section(work, root) + [""]
    findings = os.path.join(root, "bench", "findings.md")
    if os.path.exists(findings):
        md += [open(findings).read().rstrip(), ""]
    text = "\n".join(md)
    docs = os.path.join(root, "docs")
    with open(os.path.join(docs, "benchmarks.md"), "w") as out:
        out.write(text)
    chart(results, os.path.join(docs, "benchmarks.png"))
    print(text)
