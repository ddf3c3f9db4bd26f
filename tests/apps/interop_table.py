"""Writes docs/interop.md from the results of the interop matrix.

    python3 tests/apps/interop_table.py RESULTS... > docs/interop.md

Each RESULTS file is what one build's zeb_interop wrote: "#build", "#operation"
and "#note" lines, then one tab-separated line per cell and operation (server,
version, mode, operation, result, detail). A build whose file is missing or
empty shows "not run" in every cell. Nothing in the output depends on the
time of the run, so an unchanged outcome leaves the file unchanged.
"""

import sys

MODES = ("passive", "active", "EPSV", "EPRT", "IPv6 EPSV", "IPv6 EPRT")


def read(path):
    build, operations, notes, rows = None, [], [], {}
    try:
        with open(path, encoding="utf-8") as results:
            lines = results.read().splitlines()
    except OSError:
        lines = []
    for line in lines:
        fields = line.split("\t")
        if fields[0] == "#build":
            build = fields[1]
        elif fields[0] == "#operation":
            operations.append((fields[1], fields[2]))
        elif fields[0] == "#note":
            notes.append(fields[1])
        elif len(fields) >= 5:
            server, version, mode, operation, result = fields[:5]
            detail = fields[5] if len(fields) > 5 else ""
            rows[(server, mode, operation)] = (version, result, detail)
    return build, operations, notes, rows


def cell_text(outcome):
    if outcome is None:
        return "not run"
    _, result, detail = outcome
    text = result if not detail else f"{result}: {detail}"
    return text.replace("|", "\\|")


def main(paths):
    builds = [read(path) for path in paths]
    names = [build or f"{path} (missing)" for (build, _, _, _), path in zip(builds, paths)]
    operations, notes, servers, versions = [], [], [], {}
    for _, ops, build_notes, rows in builds:
        for op in ops:
            if op not in operations:
                operations.append(op)
        for note in build_notes:
            if note not in notes:
                notes.append(note)
        for (server, _, _), (version, _, _) in rows.items():
            if server not in servers:
                servers.append(server)
            versions.setdefault(server, version)

    out = []
    out.append("# Interop matrix")
    out.append("")
    out.append("Written by `tests/suites/interop.sh` (part of `./run test`) from the results of its")
    out.append("last run; do not edit it by hand. `tests/apps/interop.cpp` runs every operation")
    out.append("below against each real FTP server of the test run (Debian's packages, started")
    out.append("on loopback by `tests/servers/start.sh`, see `docs/test-servers.md`), in passive")
    out.append("and in active mode, with PASV and PORT and with EPSV and EPRT (RFC 2428),")
    out.append("and with EPSV and EPRT over IPv6 (the server's second instance, on ::1),")
    out.append("through the library's exports alone, as an application")
    out.append("does. It runs twice: from the native library and from the Win32 DLL under")
    out.append("Wine, each column below is one of them: " + ", ".join(names) + ".")
    out.append("")
    out.append("One server in one mode is a cell: one channel, one thread, one session (and")
    out.append("the short one of the wrong password) in a directory of its own on the server;")
    out.append("the cells run side by side. Each check compares what the library returned")
    out.append("with what the server really did, read from the server's root directly. A")
    out.append("cell shows `pass`, `FAIL` with the reason, or `n/a` when the server lacks")
    out.append("what the operation needs (it answered 502 or 504).")
    out.append("")

    out.append("## Servers")
    out.append("")
    out.append("| Server | Version | " + " | ".join(names) + " |")
    out.append("|---|---|" + "---|" * len(names))
    for server in servers:
        counts = []
        for _, _, _, rows in builds:
            results = [rows[key][1] for key in rows if key[0] == server]
            if not results:
                counts.append("not run")
                continue
            passed = results.count("pass")
            failed = results.count("FAIL")
            other = len(results) - passed - failed
            text = f"{passed} passed, {failed} failed"
            if other:
                text += f", {other} n/a"
            counts.append(text)
        out.append(f"| {server} | {versions[server]} | " + " | ".join(counts) + " |")
    out.append("")

    out.append("## Results")
    out.append("")
    out.append("| Server | Version | Mode | Operation | " + " | ".join(names) + " |")
    out.append("|---|---|---|---|" + "---|" * len(names))
    for server in servers:
        for mode in MODES:
            for name, _ in operations:
                cells = [cell_text(rows.get((server, mode, name))) for _, _, _, rows in builds]
                out.append(f"| {server} | {versions[server]} | {mode} | {name} | " + " | ".join(cells) + " |")
    out.append("")

    out.append("## What each operation checks")
    out.append("")
    out.append("| Operation | Check |")
    out.append("|---|---|")
    for name, checks in operations:
        checks = checks.replace("|", "\\|")
        out.append(f"| {name} | {checks} |")
    out.append("")

    if any(server.endswith(("tls", "implicit")) for server in servers):
        out.append("## FTPS")
        out.append("")
        out.append("The servers whose names end in `tls` or `implicit` are TLS variants of the")
        out.append("plain ones (same program, account and root; `tests/servers/start.sh`): AUTH")
        out.append("TLS (RFC 4217) or implicit TLS, TLS required on the control and the data")
        out.append("connections, a certificate of a CA made for the run, which every cell checks.")
        out.append("libzeb32.so speaks TLS through OpenSSL, ZEB32.DLL through Schannel.")
        out.append("")
        out.append("Schannel under Wine (8.0, on GnuTLS) never resumes a TLS session: its")
        out.append("ClientHello carries no session ID and no ticket, even for the same credentials")
        out.append("handle and target name, which is what the DLL gives every data connection (and")
        out.append("what lets Windows resume). vsftpd with its default `require_ssl_reuse=YES`")
        out.append("(`vsftpdtls`) therefore answers every data connection of the DLL under Wine with")
        out.append("\"522 SSL connection failed: session reuse required\" and drops the session;")
        out.append("the transfer returns -18 with that text, in time (the test")
        out.append("`TlsSession.ServerRequiringSessionReuse` shows it). ProFTPD's mod_tls")
        out.append("(`proftpdtls`) requires the same. Those cells are `n/a` for the DLL; the")
        out.append("variants without the requirement (`vsftpdtlsnr`, `vsftpdimplicit`,")
        out.append("`pureftpdtls`, `pyftpdlibtls`) serve it. Schannel under Wine also offers TLS 1.2")
        out.append("only.")
        out.append("")
        out.append("With TLS 1.3 a server with a session cache takes each ticket once (vsftpd and")
        out.append("ProFTPD do): every data connection of libzeb32.so resumes with a ticket that")
        out.append("was not used yet, those of the control connection first, then those the")
        out.append("data connections were given. ProFTPD 1.3.8 gives an uploading data connection")
        out.append("no ticket before it ends, so a session of many uploads runs out of tickets")
        out.append("and its data connections are refused (\"425 Unable to build data connection:")
        out.append("Operation not permitted\"); `proftpdtls` is therefore set to TLS 1.2, whose")
        out.append("sessions may be resumed any number of times.")
        out.append("")

    if notes:
        out.append("## Notes")
        out.append("")
        for note in notes:
            out.append(f"- {note}")
        out.append("")

    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1:])
