"""Runs the test service's Python code on its pinned packages alone.

The packages are the copy scripts/setup.sh makes into build/tools/pylib
(scripts/export_test_pylib.py). command() gives the argument list that starts
a script or a module in an interpreter of its own that sees that directory,
the script's own directory and the standard library, and nothing else: no
PYTHONPATH, no user site-packages, no system site-packages (Debian's
dist-packages, a pyenv's site-packages). So a package installed beside the
pinned ones (an older awscrt that moto would pick up, say) cannot change what
the service does.

Run as a script, it is that interpreter's start:

  python3 -I -S pinned_python.py PACKAGES (SCRIPT | -m MODULE) [ARG...]

-I ignores the environment and leaves the script's directory off sys.path;
-S skips the site module, which would add the site-packages directories.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PACKAGES = os.path.join(ROOT, "build", "tools", "pylib")


class PinnedPythonError(RuntimeError):
    """The pinned packages are missing or built for another Python."""


def packages_dir():
    """The directory of the pinned packages, checked against this Python.

    Raises PinnedPythonError, naming the command that makes it, when the
    directory is missing or holds packages of another Python version (they
    include compiled modules)."""
    manifest = os.path.join(PACKAGES, "MANIFEST")
    try:
        with open(manifest, encoding="utf-8") as f:
            first = f.readline().strip()
    except FileNotFoundError:
        raise PinnedPythonError(
            f"{PACKAGES} is missing: run scripts/setup.sh, which copies the test "
            "service's pinned Python packages there") from None
    have = "python %d.%d" % sys.version_info[:2]
    if first != have:
        raise PinnedPythonError(
            f"{PACKAGES} holds packages of {first}, but {sys.executable} is {have}: "
            "run scripts/setup.sh with this python3 first on PATH")
    return PACKAGES


def command(*target):
    """[interpreter, flags, this script, packages, *target]: runs target
    (a script path and its arguments, or "-m", a module and its arguments)
    on the pinned packages in the interpreter of this process. Raises
    PinnedPythonError as packages_dir() does."""
    flags = ["-I", "-S"]
    if sys.dont_write_bytecode:  # -I ignores PYTHONDONTWRITEBYTECODE: pass it on
        flags.append("-B")
    return [sys.executable, *flags, os.path.abspath(__file__), packages_dir(), *target]


def _start(argv):
    import runpy
    import site

    if len(argv) < 2 or (argv[1] == "-m" and len(argv) < 3):
        sys.exit("usage: python3 -I -S pinned_python.py PACKAGES (SCRIPT | -m MODULE) [ARG...]")
    packages = argv[0]
    # addsitedir also reads the .pth files of the directory, as an installed
    # site-packages directory would have them read.
    site.addsitedir(packages)
    if argv[1] == "-m":
        sys.argv = [argv[2], *argv[3:]]
        runpy.run_module(argv[2], run_name="__main__", alter_sys=True)
        return
    script = os.path.abspath(argv[1])
    sys.path.insert(0, os.path.dirname(script))
    sys.argv = [script, *argv[2:]]
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    _start(sys.argv[1:])
