#!/usr/bin/env bash
# Installs every Debian package that building and testing lumocli needs.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libcurl4-openssl-dev libssl-dev libre2-dev libpugixml-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev googletest media-types curl util-linux time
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

# The local lumo test service runs on moto's S3 server. It is on the machine
# image; elsewhere fall back to Debian's packages.
if ! python3 -c "import moto.server, boto3, botocore, werkzeug" 2>/dev/null; then
  echo "setup: installing the Python packages of the local lumo test service"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq python3 python3-moto python3-boto3 python3-botocore python3-werkzeug python3-flask >/dev/null
fi
