#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run need, when one is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev libsqlite3-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssh-dev libqrencode-dev libpng-dev libnghttp2-dev libunwind-dev libdw-dev
  tmux lsof procps python3 python3-websockets openssh-client openssh-server
  sqlite3 e2fsprogs curl coreutils zbar-tools
  iproute2 util-linux passwd
  python3-h2 python3-cryptography libbrotli-dev stress-ng
  clang libfuzzer-14-dev
)
# The real-CLI tier needs node and npm; a machine may have them from another source whose
# nodejs package bundles npm and conflicts with Debian's.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >&2
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
