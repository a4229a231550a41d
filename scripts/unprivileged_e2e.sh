#!/usr/bin/env bash
# Runs the end-to-end tests (CTest label e2e) as an unprivileged user, uid and
# gid 65534, so that nothing they need silently depends on root.
#
# Run as root after the main build in build/, it copies the working tree
# (tracked and untracked files that git does not ignore, .git for the commit
# CMake builds in, and the test tools in build/tools) into a fresh temporary
# directory owned by that user; as that user it configures and builds there
# what the end-to-end tests run (target e2e_programs), checks that its tests
# labelled e2e are those of build/, and runs them; the copy is removed
# afterwards. The copy makes the pass independent of where the checkout is:
# its directories may be closed to other users.
# The build has the main build's options (RelWithDebInfo, warnings as errors)
# less the debug information: that would cost a good part of the build time,
# and no test reads it.
#
# The local lumo test service runs on Debian's /usr/bin/python3 with the Python
# packages scripts/setup.sh copied into build/tools/pylib, since root's own
# Python may sit where that user cannot read (such as under /root).
#
# Run as any other user it does nothing: that user's own ctest pass already ran
# the end-to-end tests unprivileged.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

uid=65534
gid=65534
python=/usr/bin/python3
jobs=$(nproc 2>/dev/null || echo 2)

fail() {
  echo "unprivileged_e2e: $*" >&2
  exit 1
}

if [[ $(id -u) -ne 0 ]]; then
  echo "unprivileged_e2e: running as uid $(id -u), not root: the main ctest pass runs" \
    "the end-to-end tests unprivileged already; nothing more to run"
  exit 0
fi

# The tests give lumocli its home through the account record of the user.
getent passwd "$uid" >/dev/null || fail "no account with uid $uid in /etc/passwd"
pylib=build/tools/pylib
[[ -f $pylib/MANIFEST ]] || fail "$pylib is missing: run scripts/setup.sh"
[[ -d build/tools/s3rver ]] || fail "build/tools/s3rver is missing: run scripts/setup.sh"
[[ -f build/CTestTestfile.cmake ]] || fail "no main build in build/ to compare the tests with"
# The copied packages include compiled modules: the interpreter must be the
# same Python version as the one they were copied from.
want=$(head -n 1 "$pylib/MANIFEST")
have=$("$python" -c 'import sys; print("python %d.%d" % sys.version_info[:2])')
[[ $want == "$have" ]] || fail "$pylib holds packages of $want but $python is $have"

work=$(mktemp -d "${TMPDIR:-/tmp}/lumocli-unprivileged.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src/build/tools" "$work/home" "$work/tmp"
# A tracked file deleted in the working tree is reported and left out.
git ls-files -z --cached --others --exclude-standard \
  | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$src"
if [[ -d .git ]]; then
  cp -a .git "$src/.git"
fi
cp -a build/tools/s3rver "$pylib" "$src/build/tools/"
chown -R "$uid:$gid" "$work"
cd "$work"

# Runs a command as the unprivileged user with a clean environment: a home and
# temporary directory of its own in the copy, and only the system's directories
# on PATH (root's PATH may name directories that user cannot read), so that the
# python3 lumo_s3_e2e_tests starts from PATH is $python too.
as_user() {
  setpriv --reuid="$uid" --regid="$gid" --clear-groups -- \
    env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" LANG=C.UTF-8 \
    PYTHONPATH="$src/build/tools/pylib" "$@"
}
as_user test -w "$work" -a -x "$src" || fail "uid $uid cannot reach $work: set TMPDIR to a" \
  "directory every user can reach"

echo "unprivileged_e2e: building and running the end-to-end tests as $(getent passwd "$uid" \
  | cut -d: -f1) (uid $uid, gid $gid) in $src"
as_user cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DLUMO_WERROR=ON -DLUMO_PYTHON="$python" \
  >/dev/null
as_user cmake --build "$src/build" -j "$jobs" --target e2e_programs

# The test names in a listing of `ctest -N`, sorted.
test_names() {
  sed -n 's/^ *Test *#[0-9]*: //p' | sort
}
# The copy runs every end-to-end test the main build has: a test program that
# e2e_programs does not build would otherwise be left out without a word.
if ! difference=$(diff <(ctest --test-dir "$repo/build" -N -L e2e | test_names) \
  <(as_user ctest --test-dir "$src/build" -N -L e2e | test_names)); then
  fail "the tests labelled e2e differ from those of $repo/build:"$'\n'"$difference"
fi
as_user "$src/scripts/run_ctest.sh" --test-dir "$src/build" -L e2e --output-on-failure \
  --no-tests=error -j "$jobs"
