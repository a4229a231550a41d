# Sourced by the benchmark scripts, from the repository's root: installs the
# peers named in its arguments that are missing (Debian packages; "awscli"
# stands for the aws command), sets up the project, builds an optimised
# lumocli into build-release unless LUMOCLI names one, and exports LUMOCLI.
bench_prepare() {
  local sudo_cmd=() missing=() p
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  for p in "$@"; do
    if [[ $p == awscli ]]; then
      command -v aws >/dev/null || missing+=(awscli)
    else
      command -v "$p" >/dev/null || missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "bench: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
  fi

  ./scripts/setup.sh
  if [[ -z "${LUMOCLI:-}" ]]; then
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-release -j "$(nproc 2>/dev/null || echo 2)" --target lumocli
    LUMOCLI="$PWD/build-release/main/lumocli"
  fi
  LUMOCLI=$(realpath "$LUMOCLI")
  export LUMOCLI
}
