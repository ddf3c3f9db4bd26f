"""Proves that each test server does what the tests will ask of it.

Reads the same variables the tests read (ZEB_SERVERS and ZEB_<NAME>_...) and
checks every listed server at once, each in its own thread: the greeting, a
wrong password refused, the login, PWD at "/", then in passive and in active
mode an upload that lands under ZEB_<NAME>_ROOT, a download of a file placed
there, a listing that shows both, and their deletion. The root is left
empty. Prints one line per server; exits 1 when any check failed.
"""

import ftplib
import io
import os
import sys
import threading

TIMEOUT = 10


def variables(name):
    prefix = "ZEB_%s_" % name.upper()
    return {key: os.environ[prefix + key] for key in ("PORT", "USER", "PASS", "ROOT", "VERSION")}


def connect(port):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=TIMEOUT)
    return ftp


def refuses_wrong_password(port, user, password):
    ftp = connect(port)
    try:
        ftp.login(user, password + "-wrong")
    except ftplib.error_perm as error:
        if str(error).startswith("530"):
            return
        raise AssertionError("wrong password answered %r, not 530" % str(error))
    finally:
        ftp.close()
    raise AssertionError("the server accepted a wrong password")


def transfers(ftp, root, passive):
    mode = "passive" if passive else "active"
    ftp.set_pasv(passive)
    sent_name = "zeb-check-%s-up.bin" % mode
    placed_name = "zeb-check-%s-down.bin" % mode
    sent = os.urandom(3000)
    placed = os.urandom(2000)

    ftp.storbinary("STOR " + sent_name, io.BytesIO(sent))
    with open(os.path.join(root, sent_name), "rb") as f:
        if f.read() != sent:
            raise AssertionError("%s upload does not match the file under the root" % mode)

    with open(os.path.join(root, placed_name), "wb") as f:
        f.write(placed)
    received = io.BytesIO()
    ftp.retrbinary("RETR " + placed_name, received.write)
    if received.getvalue() != placed:
        raise AssertionError("%s download does not match the file under the root" % mode)

    lines = []
    ftp.retrlines("LIST", lines.append)
    listing = "\n".join(lines)
    for name in (sent_name, placed_name):
        if name not in listing:
            raise AssertionError("%s LIST misses %s:\n%s" % (mode, name, listing))

    ftp.delete(sent_name)
    ftp.delete(placed_name)


def check(name):
    v = variables(name)
    port = int(v["PORT"])
    wrong = {}

    # The wrong-password attempt runs beside the rest, because some servers
    # pause a few seconds before they answer it.
    def try_wrong():
        try:
            refuses_wrong_password(port, v["USER"], v["PASS"])
        except Exception as error:  # reported with the server's name below
            wrong["error"] = error

    thread = threading.Thread(target=try_wrong)
    thread.start()

    ftp = connect(port)
    if not ftp.getwelcome().startswith("220"):
        raise AssertionError("greeting %r" % ftp.getwelcome())
    ftp.login(v["USER"], v["PASS"])
    where = ftp.pwd()
    if where != "/":
        raise AssertionError("PWD after login is %r, not /" % where)
    ftp.voidcmd("TYPE I")
    transfers(ftp, v["ROOT"], passive=True)
    transfers(ftp, v["ROOT"], passive=False)
    ftp.quit()

    thread.join(3 * TIMEOUT)
    if thread.is_alive():
        raise AssertionError("no answer to a wrong password")
    if "error" in wrong:
        raise wrong["error"]
    left = os.listdir(v["ROOT"])
    if left:
        raise AssertionError("root not empty after the check: %s" % left)
    return "%s %s on 127.0.0.1:%d" % (name, v["VERSION"], port)


def main():
    names = os.environ.get("ZEB_SERVERS", "").split()
    results = {}

    def run(name):
        try:
            results[name] = (True, check(name))
        except Exception as error:
            results[name] = (False, "%s: %s: %s" % (name, type(error).__name__, error))

    threads = [threading.Thread(target=run, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    failed = 0
    for name in names:
        good, text = results.get(name, (False, name + ": no result"))
        print(("  ok      " if good else "  FAILED  ") + text, flush=True)
        failed += not good
    return 1 if failed or not names else 0


if __name__ == "__main__":
    sys.exit(main())
