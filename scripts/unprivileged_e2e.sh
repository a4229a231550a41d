#!/usr/bin/env bash
# Runs the end-to-end tests (CTest label e2e) of a build tree as an unprivileged
# user, uid and gid 65534, so that nothing they need silently depends on root.
#
#   scripts/unprivileged_e2e.sh [BUILD_DIR [ctest arguments...]]   (default: build)
#
# Run as root, it runs the tests of the tree as they are, without a copy or a
# build of its own: that user reads the checkout and the tree, and writes only
# to a scratch directory of its own (its home, TMPDIR, and ctest's records,
# which go to a copy of the tree's CTestTestfile.cmake files there). That
# needs every directory above the checkout open to other users, as /tmp and
# /work are; when one is not, the checkout is copied and built by that user
# instead.
#
# The tests run on Debian's /usr/bin/python3, since root's own Python may sit
# where that user cannot read (such as under /root), with the Python packages
# scripts/setup.sh copied into build/tools/pylib. They run in a virtual
# environment of that Python without pip and without the system's
# site-packages, made in the scratch directory for each run, whose only
# package directory is build/tools/pylib: a package Debian installed beside
# them (awscli's python3-awscrt, say) is not seen. The test service itself
# runs on those packages alone in any pass (tests/server/pinned_python.py).
#
# Run as any other user it does nothing: that user's own ctest pass already ran
# the end-to-end tests unprivileged.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

uid=65534
gid=65534
python=/usr/bin/python3

fail() {
  echo "unprivileged_e2e: $*" >&2
  exit 1
}

if [[ $(id -u) -ne 0 ]]; then
  echo "unprivileged_e2e: running as uid $(id -u), not root: the main ctest pass runs" \
    "the end-to-end tests unprivileged already; nothing more to run"
  exit 0
fi

build=$(cd "${1:-build}" 2>/dev/null && pwd) || fail "no build directory ${1:-build}"
shift $(($# > 0 ? 1 : 0))

# The tests give lumocli its home through the account record of the user.
getent passwd "$uid" >/dev/null || fail "no account with uid $uid in /etc/passwd"
pylib=$repo/build/tools/pylib
[[ -f $pylib/MANIFEST ]] || fail "$pylib is missing: run scripts/setup.sh"
[[ -d $repo/build/tools/s3rver ]] || fail "build/tools/s3rver is missing: run scripts/setup.sh"
[[ -f $build/CTestTestfile.cmake ]] || fail "$build is not a configured build tree"
# The copied packages include compiled modules: the interpreter must be the
# same Python version as the one they were copied from.
want=$(head -n 1 "$pylib/MANIFEST")
have=$("$python" -c 'import sys; print("python %d.%d" % sys.version_info[:2])')
[[ $want == "$have" ]] || fail "$pylib holds packages of $want but $python is $have"

work=$(mktemp -d "${TMPDIR:-/tmp}/lumocli-unprivileged.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp" "$work/ctest"
venv=$work/venv
"$python" -m venv --without-pip "$venv" || fail "$python -m venv --without-pip failed"
site_packages=$("$venv/bin/python3" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
# The virtual environment's one package directory: the copied packages.
use_pylib() { printf '%s\n' "$1" >"$site_packages/lumo-test-packages.pth"; }
use_pylib "$pylib"
(cd "$build" && find . -name CTestTestfile.cmake -print0 | tar --null -T - -cf -) |
  tar -xf - -C "$work/ctest"
chown -R "$uid:$gid" "$work"

# Runs a command as the unprivileged user with a clean environment: a home and
# temporary directory of its own, and only the virtual environment and the
# system's directories on PATH (root's PATH may name directories that user
# cannot read), so that the python3 the tests start from PATH is the virtual
# environment's.
as_user() {
  setpriv --reuid="$uid" --regid="$gid" --clear-groups -- \
    env -i PATH="$venv/bin:/usr/bin:/bin" HOME="$work/home" TMPDIR="$work/tmp" LANG=C.UTF-8 \
    "$@"
}
as_user test -w "$work" || fail "uid $uid cannot write to $work: set TMPDIR to a directory" \
  "every user can reach"
# A checkout the user cannot reach (under /root, say) is copied into the
# scratch directory and built there by the user, as a tree of its own: slower,
# but the tests still run unprivileged wherever the checkout lies.
reachable=1
for place in "$repo/tests/e2e/run_module.py" "$build/main/lumocli" "$pylib/MANIFEST"; do
  as_user test -r "$place" || reachable=0
done
if ((reachable == 0)); then
  echo "unprivileged_e2e: uid $uid cannot read the checkout or $build: copying the" \
    "checkout into $work and building the end-to-end tests there"
  src=$work/src
  mkdir -p "$src/build/tools"
  git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$src"
  if [[ -d .git ]]; then cp -a .git "$src/.git"; fi
  cp -a build/tools/s3rver "$pylib" "$src/build/tools/"
  chown -R "$uid:$gid" "$src"
  pylib=$src/build/tools/pylib
  use_pylib "$pylib"
  as_user cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DLUMO_WERROR=ON >/dev/null
  as_user cmake --build "$src/build" -j "$(nproc 2>/dev/null || echo 2)"
  as_user "$src/scripts/run_ctest.sh" --test-dir "$src/build" -L e2e --output-on-failure \
    --no-tests=error "$@"
  exit
fi

echo "unprivileged_e2e: running the end-to-end tests of $build as $(getent passwd "$uid" \
  | cut -d: -f1) (uid $uid, gid $gid)"
as_user "$repo/scripts/run_ctest.sh" --test-dir "$work/ctest" -L e2e --output-on-failure \
  --no-tests=error "$@"
