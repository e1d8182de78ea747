#!/usr/bin/env bash
# Installs what the arm64 cross build and its test run need: Debian's cross
# compiler, qemu-user and the arm64 form of every development package the
# build looks for, then lets the kernel run arm64 programs through qemu (the
# black-box tests start the programs as child processes). It adds the arm64
# architecture to dpkg, so it is a step of its own (`make test-arm64`), never
# part of `make test`. Safe to run again: it only does what is missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run on the machine holds the lock for a while: wait for it.
apt_get=($SUDO apt-get -o DPkg::Lock::Timeout=900)

# The header-only packages are listed too where CMake reads their config
# files from the arm64 library folder; the "all" packages (nlohmann-json,
# CLI11) serve both architectures and come with scripts/install-deps.sh.
packages=(
  crossbuild-essential-arm64 qemu-user-static
  libsqlite3-dev:arm64
  libboost1.81-dev:arm64 libboost-system1.81-dev:arm64
  libcurl4-openssl-dev:arm64
  libtomlplusplus-dev:arm64
  libpcre2-dev:arm64
  libre2-dev:arm64
  libicu-dev:arm64
  libfmt-dev:arm64
  libssl-dev:arm64
  uuid-dev:arm64
  libglib2.0-dev:arm64
  libhowardhinnant-date-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)

added_arch=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "install-arm64-deps: adding the arm64 architecture to dpkg"
  $SUDO dpkg --add-architecture arm64
  added_arch=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ] || [ "$added_arch" -eq 1 ]; then
  "${apt_get[@]}" update -qq
fi

# binfmt: the kernel hands arm64 programs to qemu-aarch64-static. The
# registration's "F" flag opens the interpreter at once, so it works in
# other mount namespaces too. Done before the arm64 libraries go in, so
# that their install scripts can run their arm64 helpers.
register_binfmt() {
  local binfmt=/proc/sys/fs/binfmt_misc conf=/usr/lib/binfmt.d/qemu-aarch64.conf
  if [ ! -e "$binfmt/register" ]; then
    $SUDO mount -t binfmt_misc binfmt_misc "$binfmt"
  fi
  [ -e "$binfmt/qemu-aarch64" ] && return 0
  if [ ! -r "$conf" ]; then
    echo "install-arm64-deps: $conf is missing (qemu-user-static not installed?)" >&2
    return 1
  fi
  echo "install-arm64-deps: registering qemu-aarch64 with binfmt_misc"
  grep -v '^#' "$conf" | grep . | $SUDO tee "$binfmt/register" >/dev/null
}
if ! dpkg-query -W -f='${Status}' qemu-user-static 2>/dev/null | grep -q 'install ok installed'; then
  "${apt_get[@]}" install -y -qq --no-install-recommends qemu-user-static
fi
register_binfmt

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-arm64-deps: installing ${missing[*]}"
  # An arm64 library must have the same version as its amd64 twin, so apt
  # may bring the native ones up to date too.
  "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
