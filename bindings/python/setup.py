"""Builds the package with the library inside it: libzeb32.so is taken from
ZEB32_LIBRARY, or else from the source checkout's build tree (build/posix),
and copied into the package, so that `import zeb32` finds it wherever the
package is installed. Without a built library the package is built without
one and finds the system's (cmake --install) at run time."""
import os
import shutil
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "ZEB32.DLL" if sys.platform == "win32" else "libzeb32.so"


def built_library():
    for path in (os.environ.get("ZEB32_LIBRARY"),
                 os.path.join(HERE, "..", "..", "build", "win32" if sys.platform == "win32" else "posix", "lib", NAME)):
        if path and os.path.exists(path):
            return os.path.realpath(path)
    return None


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        library = built_library()
        if library:
            target = os.path.join(self.build_lib, "zeb32", NAME)
            shutil.copyfile(library, target)
            print("zeb32: carrying %s" % library)
        else:
            print("zeb32: no built library found; the installed package will use the system's")


setup(cmdclass={"build_py": BuildWithLibrary})
