#!/usr/bin/env bash
# Builds the Debian package from a build tree, installs it with apt-get, checks
# what it installed (the program's version text, the man page, the bash
# completion) and removes it again. Exits non-zero on the first failure; the
# package is removed on every exit once installed.
#
# A lumocli package that is installed already (as the README's Install section
# leaves one) is kept: it is saved as a package file first, from its files as
# they are installed, removed for the check, and put back with dpkg on every
# exit. The check needs the package absent to see what its own install adds
# and its removal takes away; refusing instead would fail every test run on a
# machine that uses lumocli, and the installed package's own file is rarely
# still at hand (each build writes the same file name).
#
# Usage: scripts/package_check.sh [BUILD_DIR]   (default: build, in the repository)
set -euo pipefail

fail() {
  echo "package_check: FAILED: $*" >&2
  exit 1
}
ok() { echo "package_check: ok: $*"; }

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" 2>/dev/null && pwd) || fail "no build directory ${1:-$root/build}"
cache="$build/CMakeCache.txt"

[[ -f "$cache" ]] || fail "$build is not a configured build tree (no CMakeCache.txt)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
commit=$(sed -n 's/^LUMOCLI_COMMIT:INTERNAL=//p' "$cache")
[[ -n "$version" ]] || fail "no project version in $cache"
arch=$(dpkg --print-architecture)
deb="lumocli_${version}_${arch}.deb"

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

bin=/usr/bin/lumocli
man_page=/usr/share/man/man1/lumocli.1
completion=/usr/share/bash-completion/completions/lumocli

# Builds only what the package holds, then the package.
cmake --build "$build" --target lumocli lumocli_docs_files
rm -f "$build/$deb"
(cd "$build" && cpack -G DEB) || fail "cpack -G DEB"
[[ -f "$build/$deb" ]] || fail "cpack wrote no $deb"
ok "built $deb"
dpkg-deb -I "$build/$deb"

depends=$(dpkg-deb -f "$build/$deb" Depends)
[[ "$depends" == *libcurl4* ]] || fail "Depends lacks libcurl4 (dpkg-shlibdeps): '$depends'"
ok "Depends: $depends"

contents=$(dpkg-deb -c "$build/$deb" | awk '{ print $NF }')
for path in "$bin" "$man_page" "$completion"; do
  grep -qxF ".$path" <<<"$contents" || fail "$deb does not hold $path"
done
ok "$deb holds $bin, $man_page and $completion"

# The dpkg path-exclude pattern that keeps path from being installed, or
# nothing. Later directives win, as dpkg reads them: dpkg.cfg, then
# dpkg.cfg.d in name order.
excluded_by() {
  local path=$1 file line directive pattern verdict=""
  for file in /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; do
    [[ -f "$file" ]] || continue
    while IFS= read -r line; do
      [[ "$line" =~ ^[[:space:]]*(path-exclude|path-include)[[:space:]=]+([^[:space:]]+) ]] || continue
      directive=${BASH_REMATCH[1]}
      pattern=${BASH_REMATCH[2]}
      # shellcheck disable=SC2053  # the pattern is a glob, as dpkg's fnmatch reads it
      [[ "$path" == $pattern ]] || continue
      if [[ "$directive" == path-exclude ]]; then
        verdict="$file: path-exclude $pattern"
      else
        verdict=""
      fi
    done <"$file"
  done
  echo "$verdict"
}

scratch=$(mktemp -d)

# Writes the installed lumocli, its files as they are now, to the package file $1.
save_installed() {
  local tree=$scratch/saved path script
  mkdir -p "$tree/DEBIAN"
  # Status and Conffiles describe the installation, not the package.
  dpkg-query -s lumocli | awk '/^[^ ]/ { keep = $1 != "Status:" && $1 != "Conffiles:" } keep' \
    >"$tree/DEBIAN/control"
  while IFS= read -r path; do
    if [[ -L $path || -f $path ]]; then cp -a --parents "$path" "$tree"; fi
  done < <(dpkg-query -L lumocli)
  for script in preinst postinst prerm postrm; do
    if [[ -f /var/lib/dpkg/info/lumocli.$script ]]; then
      cp -a "/var/lib/dpkg/info/lumocli.$script" "$tree/DEBIAN/"
    fi
  done
  dpkg-deb --root-owner-group --build "$tree" "$1" >/dev/null
}

saved=""
installed=0
remove_package() {
  if ((installed)); then
    "${sudo_cmd[@]}" apt-get remove -y -qq lumocli >/dev/null || true
  fi
}
# Puts back the package that was installed before the check, whatever the
# check's outcome.
restore_saved() {
  [[ -n $saved ]] || return 0
  if "${sudo_cmd[@]}" dpkg -i "$saved" >/dev/null; then
    echo "package_check: put back lumocli $before, as it was installed before the check"
  else
    echo "package_check: FAILED to put back lumocli $before: install it again with" \
      "sudo dpkg -i $saved" >&2
    return 1
  fi
}
finish() {
  local status=$?
  remove_package
  if restore_saved; then
    rm -rf "$scratch"
  else
    status=1  # the saved package stays at hand for the command above
  fi
  exit "$status"
}
trap finish EXIT

if dpkg-query -W -f='${Status}' lumocli 2>/dev/null | grep -q "install ok installed"; then
  before=$(dpkg-query -W -f='${Version}' lumocli)
  save_installed "$scratch/lumocli-installed.deb" ||
    fail "could not save the installed lumocli $before"
  saved=$scratch/lumocli-installed.deb
  "${sudo_cmd[@]}" apt-get remove -y -qq lumocli >/dev/null ||
    fail "apt-get remove -y lumocli (the installed $before, saved as $saved)"
  ok "lumocli $before was installed: saved and removed for the check, put back after it"
fi

installed=1  # from here on, even a failed install is undone
(cd "$build" && "${sudo_cmd[@]}" apt-get install -y -qq "./$deb") || fail "apt-get install ./$deb"
ok "installed $deb"

# The program checks for ~/.aws/credentials, in the home directory of the
# account record, before it handles --version. It runs with a private copy of
# /etc/passwd whose entry for the caller points at a scratch home, mounted
# over the real one in a user and mount namespace, so the caller's own home is
# never touched.
mkdir -p "$scratch/home/.aws"
printf '[default]\naws_access_key_id = package-check\naws_secret_access_key = package-check\n' \
  >"$scratch/home/.aws/credentials"
awk -F: -v OFS=: -v uid="$(id -u)" -v home="$scratch/home" \
  '$3 == uid { $6 = home; found = 1 } { print } END { if (!found) exit 3 }' \
  /etc/passwd >"$scratch/passwd" ||
  printf 'caller:x:%s:%s::%s:/bin/sh\n' "$(id -u)" "$(id -g)" "$scratch/home" >>"$scratch/passwd"
# shellcheck disable=SC2016  # $0 and $@ belong to the inner shell
version_out=$(unshare -rm --propagation private sh -c 'mount --bind "$0" /etc/passwd && exec "$@"' \
  "$scratch/passwd" unshare --map-user="$(id -u)" --map-group="$(id -g)" "$bin" --version \
  2>"$scratch/stderr") ||
  fail "$bin --version did not succeed (it runs in a user and mount namespace, unshare -rm):" \
    "$(cat "$scratch/stderr")"
want="lumocli version $version"
[[ -z "$commit" ]] || want+=" (commit $commit)"
[[ "$version_out" == "$want" ]] || fail "$bin --version printed '$version_out', not '$want'"
ok "$bin --version: $version_out"

# A file the package holds but that is missing after the install must be
# one this machine's dpkg configuration leaves out (as Debian's container
# images do with man pages); then the check of the package's contents above
# is all there is to check, and the script says so.
missing_by_design() {
  local path=$1 exclusion
  [[ ! -e "$path" ]] || return 1
  exclusion=$(excluded_by "$path")
  [[ -n "$exclusion" ]] || fail "$path is in $deb but was not installed"
  echo "package_check: NOTE: dpkg does not install $path on this machine ($exclusion);" \
    "checked it inside $deb with dpkg-deb -c only"
}

if ! missing_by_design "$man_page"; then
  found=$(man -w lumocli) || fail "man -w lumocli found no page"
  [[ "$found" == "$man_page" ]] || fail "man -w lumocli: $found, not $man_page"
  rendered=$(MANWIDTH=80 man lumocli 2>&1) || fail "man lumocli did not render"
  for section in NAME SYNOPSIS COMMANDS FILES ENVIRONMENT "EXIT STATUS"; do
    grep -qx "$section" <<<"$rendered" || fail "man lumocli shows no $section section"
  done
  ok "man -w lumocli: $found, renders with every section"
fi

if ! missing_by_design "$completion"; then
  # Loaded the way interactive shells load it: bash-completion's loader when
  # it is installed, else sourced directly.
  # shellcheck disable=SC2016  # expanded by the shell that loads the script
  loader='. "$0"'
  if [[ -f /usr/share/bash-completion/bash_completion ]]; then
    loader='. /usr/share/bash-completion/bash_completion && __load_completion lumocli'
  fi
  candidates=$(bash --norc --noprofile -c "$loader"'
    fn=$(complete -p lumocli) || exit 1
    fn=${fn#*-F }; fn=${fn%% *}
    COMP_WORDS=(lumocli bucket l); COMP_CWORD=2
    "$fn" lumocli l bucket
    echo "${COMPREPLY[*]}"' "$completion") || fail "the installed completion does not load"
  [[ "$candidates" == "list ls" ]] ||
    fail "the installed completion offers '$candidates' for 'lumocli bucket l', not 'list ls'"
  ok "$completion loads and completes 'lumocli bucket l' to: $candidates"
fi

"${sudo_cmd[@]}" apt-get remove -y -qq lumocli >/dev/null || fail "apt-get remove -y lumocli"
installed=0
[[ ! -e "$bin" ]] || fail "$bin is still there after apt-get remove"
ok "removed lumocli"
echo "package_check: all checks passed"
