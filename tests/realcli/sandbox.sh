#!/usr/bin/env bash
# sandbox.sh <program> [args...]
#
# Runs a real-CLI scenario program where nothing it starts can reach past this machine: new
# network, PID and mount namespaces with only loopback up, as an unprivileged user (Claude
# refuses bypassed permissions as root) with a fresh HOME it owns and a private tmux folder.
# Every process left in the namespace (tmux servers, Codex's background app-server) dies with
# it. Must run as root; the pinned CLIs are installed first (tests/realcli/install.sh) and
# their folders put on PATH. With KORV_SANDBOX_ROOT=1 the program stays root (without
# capabilities), for what the CLIs refuse to root. The program sees:
#   KORV_REALCLI_DIR   this folder (the stub server lives here)
#   KORV_CLI_<NAME>    the path of each installed CLI (KORV_CLI_CLAUDE, ...)
set -euo pipefail

die() { echo "realcli sandbox: $*" >&2; exit 1; }
[ $# -ge 1 ] || die "usage: sandbox.sh <program> [args...]"
[ "$(id -u)" -eq 0 ] || die "must run as root (namespaces and a dedicated user)"
for tool in unshare ip setpriv useradd tmux flock; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done
[ -x /usr/bin/python3 ] || die "/usr/bin/python3 is missing"

here=$(cd "$(dirname "$0")" && pwd)
user=${KORV_SANDBOX_USER:-korvtest}
# Scenarios run side by side: one at a time makes the user and fills the CLI cache.
exec 9>/run/lock/korv-realcli.lock
flock 9
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" \
    || die "cannot create user $user"
fi
uid=$(id -u "$user")
gid=$(id -g "$user")
if [ "${KORV_SANDBOX_ROOT:-}" = 1 ]; then
  uid=0 gid=0 user=root
fi

clis=$(bash "$here/install.sh") || die "installing the agent CLIs failed (see above)"
exec 9>&-
path=/usr/local/bin:/usr/bin:/bin
envs=()
while IFS='=' read -r name exe; do
  [ -n "$name" ] || continue
  path="$(dirname "$exe"):$path"
  envs+=("KORV_CLI_${name^^}=$exe")
done <<<"$clis"

work=$(mktemp -d /tmp/korv-realcli.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir -m 0700 "$work/home" "$work/tmux" "$work/tmp"
chown "$uid:$gid" "$work/home" "$work/tmux" "$work/tmp"

# Inside: loopback up, then proof that no other interface is, then the program under the
# user's ids with a clean environment (only what the CLIs are meant to see).
inner='
set -eu
ip link set lo up
up=$(ip -o link show up | awk -F": " "{print \$2}" | grep -v "^lo$" || true)
[ -z "$up" ] || { echo "realcli sandbox: interfaces up besides loopback: $up" >&2; exit 1; }
routes=$(ip route show; ip -6 route show | grep -v "^::1 \|^local \|^fe80:" || true)
[ -z "$routes" ] || { echo "realcli sandbox: routes besides loopback: $routes" >&2; exit 1; }
exec setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups --inh-caps=-all --bounding-set=-all \
  env -i "$@"
'
set +e
SANDBOX_UID=$uid SANDBOX_GID=$gid \
  unshare --net --pid --fork --mount --mount-proc --kill-child -- bash -c "$inner" sandbox \
  HOME="$work/home" USER="$user" LOGNAME="$user" SHELL=/bin/bash PATH="$path" \
  TERM=xterm-256color LANG=C.UTF-8 TMUX_TMPDIR="$work/tmux" TMPDIR="$work/tmp" \
  KORV_REALCLI_DIR="$here" "${envs[@]}" \
  "$@"
rc=$?
set -e
exit $rc
