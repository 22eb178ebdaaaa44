#!/usr/bin/env bash
# Installs what building (and, with --test, testing) Halvenor needs on Debian 12.
# Idempotent: packages already present are not fetched again.
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(g++ cmake make pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libdbusmenu-glib-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsimdjson-dev libsodium-dev zlib1g-dev
  libbrotli-dev libgtest-dev libgmock-dev libbenchmark-dev brotli ccache)
test_pkgs=(xvfb xauth dbus-daemon dbus-x11 gnome-keyring libsecret-tools python3-dbusmock
  python3-selenium webkit2gtk-driver chromium libcpp-httplib-dev openssl
  libglib2.0-bin clang-19 libclang-rt-19-dev imagemagick at-spi2-core)

want=("${build_pkgs[@]}")
# A Node.js that ships its own npm conflicts with Debian's npm package: take Debian's only when none is there.
command -v npm >/dev/null 2>&1 || want+=(nodejs npm)
[ "${1:-}" = "--test" ] && want+=("${test_pkgs[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f web/package-lock.json ]; then
  stamp=web/node_modules/.halvenor-lock
  if [ ! -f "$stamp" ] || ! cmp -s web/package-lock.json "$stamp"; then
    (cd web && npm ci --no-audit --no-fund)
    cp web/package-lock.json "$stamp"
  fi
fi
