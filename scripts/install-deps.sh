#!/usr/bin/env bash
# Installs the Debian packages the build needs. Safe to run again: it only
# installs what is missing, and runs `apt-get update` only when it must.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  libboost1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libtomlplusplus-dev
  libcli11-dev
  libpcre2-dev
  libre2-dev
  libicu-dev
  bison
  libspdlog-dev libfmt-dev
  libssl-dev
  uuid-dev
  libglib2.0-dev
  libhowardhinnant-date-dev
  dbus-daemon python3-dbusmock
  libgtest-dev libgmock-dev libbenchmark-dev
  curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
