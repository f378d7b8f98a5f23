#!/usr/bin/env bash
# Installs the pinned agent CLIs with npm into a cache folder outside the clone, once.
# Package install scripts are never run: they would start a CLI outside the sandbox. The
# native executables ship inside the platform packages npm installs beside each wrapper;
# this script links each one to <cache>/<pkg>@<ver>/bin/<name>.
# Prints "name=path" for each CLI. Any failure ends with a message and a non-zero status.
set -euo pipefail

cache=${KORV_CLI_CACHE:-/var/cache/korv-realcli}
pins=(
  "claude @anthropic-ai/claude-code 2.1.328"
  "codex @openai/codex 0.169.0"
  "opencode opencode-ai 1.18.33"
)

die() { echo "realcli install: $*" >&2; exit 1; }
command -v npm >/dev/null || die "npm is missing (scripts/setup.sh installs nodejs and npm)"
mkdir -p "$cache" || die "cannot create cache folder $cache"

case "$(uname -m)" in
  x86_64) arch=x64 triple=x86_64-unknown-linux-musl ;;
  aarch64) arch=arm64 triple=aarch64-unknown-linux-musl ;;
  *) die "unsupported machine $(uname -m)" ;;
esac

# The native executable inside an installed package tree, by CLI.
native() {
  local name=$1 root=$2/node_modules found=""
  case "$name" in
    claude) found=$(ls -d "$root"/@anthropic-ai/claude-code-linux-"$arch"/claude 2>/dev/null | head -n1) ;;
    codex) found=$(ls -d "$root"/@openai/codex-linux-"$arch"/vendor/"$triple"/bin/codex 2>/dev/null | head -n1) ;;
    opencode) found=$(ls -d "$root"/opencode-linux-"$arch"/bin/opencode 2>/dev/null | head -n1) ;;
  esac
  [ -n "$found" ] && [ -x "$found" ] && echo "$found"
}

for pin in "${pins[@]}"; do
  read -r name pkg ver <<<"$pin"
  dir="$cache/$pkg@$ver"
  if [ ! -e "$dir/.complete" ]; then
    echo "realcli install: $pkg@$ver into $dir" >&2
    tmp=$(mktemp -d "$cache/.install.XXXXXX")
    if ! npm install --prefix "$tmp" --ignore-scripts --no-audit --no-fund --no-save \
        --loglevel=error "$pkg@$ver" >&2; then
      rm -rf "$tmp"
      die "npm install $pkg@$ver failed"
    fi
    rm -rf "$dir"; mkdir -p "$(dirname "$dir")"
    mv "$tmp" "$dir"
  fi
  exe=$(native "$name" "$dir") || die "$pkg@$ver: no native $name executable for linux-$arch in $dir"
  mkdir -p "$dir/bin"
  ln -sfn "$exe" "$dir/bin/$name"
  chmod -R a+rX "$dir"
  touch "$dir/.complete"
  echo "$name=$dir/bin/$name"
done
