#!/usr/bin/env bash
# Installs every Debian package that building and testing lumocli needs, and
# the test tools that live in the git-ignored build/tools folder.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libcurl4-openssl-dev libssl-dev libre2-dev libpugixml-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev googletest media-types curl util-linux time clang-tidy python3
  dpkg-dev man-db bash-completion clang libclang-rt-14-dev
  # GNU parallel, for the tested recipe that spreads key ranges over processes.
  parallel
  # A one-node Slurm cluster for the tested job-array recipe (the tests start
  # the daemons on loopback with a private configuration).
  slurmctld slurmd slurm-client munge
  # Two production S3 servers of the interoperability tests: Ceph's radosgw
  # (a one-node cluster) and OpenStack Swift with its S3 layer.
  ceph-mon ceph-osd radosgw ceph-common
  swift swift-proxy swift-account swift-container swift-object python3-swift memcached
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The local lumo test service runs on moto's S3 server, which Debian does not
# package: the python3 on PATH must have it (tests/server/requirements.txt).
if ! python3 -c "import moto.server, moto.s3, boto3, botocore, werkzeug, flask, flask_cors" 2>/dev/null; then
  echo "setup: $(command -v python3 || echo python3) cannot import moto's S3 server" \
    "(moto, boto3, botocore, werkzeug, flask, flask_cors), which the local lumo test service" \
    "runs on; Debian has no package of moto: install it with pip, e.g." \
    "python3 -m pip install -r tests/server/requirements.txt" >&2
  exit 1
fi
# The service patches private parts of moto and werkzeug: only the versions
# pinned in tests/server/requirements.txt will do.
python3 "$repo/tests/server/package_versions.py"
# Copy those packages, and only those with what they require, into
# build/tools/pylib: the test service runs on that directory alone
# (tests/server/pinned_python.py), so that nothing else installed for this
# Python changes what it does, and the pass that runs the end-to-end tests as an
# unprivileged user (scripts/unprivileged_e2e.sh), who may not be able to read
# this Python's files, runs on it too. Quick when the copy is current.
python3 "$repo/scripts/export_test_pylib.py" "$repo/build/tools/pylib"

# The interoperability tests run against s3rver, a second, independent S3
# server, installed from npm into the git-ignored build/tools folder.
s3rver_version=3.7.1
s3rver_dir="$repo/build/tools/s3rver"
s3rver_package="$s3rver_dir/node_modules/s3rver/package.json"
installed=$(node -p "require(process.argv[1]).version" "$s3rver_package" 2>/dev/null || true)
if [[ "$installed" != "$s3rver_version" || ! -x "$s3rver_dir/node_modules/.bin/s3rver" ]]; then
  if ! command -v npm >/dev/null; then
    echo "setup: installing Node.js and npm"
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq nodejs npm >/dev/null
  fi
  echo "setup: installing s3rver@$s3rver_version into $s3rver_dir"
  mkdir -p "$s3rver_dir"
  npm install --prefix "$s3rver_dir" --no-audit --no-fund --loglevel=error \
    "s3rver@$s3rver_version" >/dev/null
fi
