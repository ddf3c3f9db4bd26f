"""The package as its users get it: installed with pip (offline, Debian's
pip and setuptools), importable from any directory, carrying the library,
typed and documented."""
import inspect
import os
import subprocess
import sys

import pytest

import zeb32
import zeb32.aio
import zeb32.ftplib
from conftest import real_server

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    target = tmp_path_factory.mktemp("site")
    env = dict(os.environ, ZEB32_LIBRARY=os.environ.get("ZEB32_LIBRARY", ""), PIP_NO_CACHE_DIR="1")
    build = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                            "--target", str(target), HERE], env=env, capture_output=True, text=True, timeout=240)
    assert build.returncode == 0, build.stdout + build.stderr
    return target


def test_pip_installs_a_package_that_carries_the_library(installed, tmp_path):
    server = real_server("pyftpdlib")
    script = """
import sys, zeb32
print(zeb32.__file__)
zeb32.library_version()
print(zeb32._native._lib._name)
print(zeb32.__version__)
with zeb32.Session("127.0.0.1", %r, %r, port=%d, timeout=20) as ftp:
    print(ftp.noop())
""" % (server["user"], server["password"], server["port"])
    env = {k: v for k, v in os.environ.items() if k not in ("ZEB32_LIBRARY", "PYTHONPATH")}
    env["PYTHONPATH"] = str(installed)
    done = subprocess.run([sys.executable, "-c", script], cwd=str(tmp_path), env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    module, library, version, reply = done.stdout.splitlines()
    assert module.startswith(str(installed)) and library.startswith(str(installed))
    assert version == zeb32.__version__ == "2.3.0" and reply.startswith("200")
    assert (installed / "zeb32" / "py.typed").exists()


def public_names():
    for module in (zeb32, zeb32.aio, zeb32.ftplib):
        for name in module.__all__:
            if name.startswith("__"):
                continue
            value = getattr(module, name)
            if inspect.isclass(value) or inspect.isfunction(value):
                yield "%s.%s" % (module.__name__, name), value
                if inspect.isclass(value) and value.__module__.startswith("zeb32"):
                    for attribute, member in vars(value).items():
                        if not attribute.startswith("_") and (callable(member) or isinstance(member, property)):
                            yield "%s.%s.%s" % (module.__name__, name, attribute), member


def test_every_public_name_has_a_docstring_and_hints():
    missing = [name for name, value in public_names() if not (getattr(value, "__doc__", None) or "").strip()]
    assert missing == []
    unhinted = [name for name, value in public_names() if inspect.isfunction(value)
                and "return" not in getattr(value, "__annotations__", {}) and not name.endswith("__init__")]
    assert unhinted == []


def test_the_hints_type_check_and_catch_a_misuse(installed, tmp_path):
    # The package passes mypy, and mypy, reading the installed package
    # (py.typed), flags a call with wrong types in a user's program.
    mypy = [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache")]
    own = subprocess.run(mypy + [os.path.join(HERE, "zeb32")], capture_output=True, text=True, timeout=120)
    assert own.returncode == 0, own.stdout
    user = tmp_path / "user.py"
    user.write_text("import zeb32\n"
                    "ftp = zeb32.Session('127.0.0.1', port='21')\n"
                    "size: str = ftp.size('x')\n")
    env = dict(os.environ, MYPYPATH=str(installed))
    flagged = subprocess.run(mypy + [str(user)], cwd=str(tmp_path), env=env, capture_output=True, text=True,
                             timeout=120)
    assert flagged.returncode == 1
    assert 'Argument "port" to "Session"' in flagged.stdout and '"Optional[int]"' in flagged.stdout, flagged.stdout
