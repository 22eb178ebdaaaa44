#!/usr/bin/env bash
# Runs a command inside a private desktop session of its own: an Xvfb display, a D-Bus session bus and an
# unlocked keyring, with HOME and the XDG folders in a temporary folder, so tests never touch the user's.
set -euo pipefail
tmp=$(mktemp -d /tmp/halvenor-session.XXXXXX)
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache \
  XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

if [ "${HALVENOR_KEEP_DISPLAY:-}" != "1" ] || [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb_pid=$!
  # Waits for the display's number; the bound is only against an Xvfb that never comes up.
  for _ in $(seq 600); do [ -s "$tmp/display" ] && break; sleep 0.1; done
  [ -s "$tmp/display" ] || { echo "Xvfb did not start:"; cat "$tmp/xvfb.log"; exit 1; }
  export DISPLAY=":$(head -n1 "$tmp/display")"
fi

# The keyring daemon must be up and unlocked before any client touches the bus, or the bus would start a
# locked one.
dbus-run-session -- bash -c '
  printf "halvenor-test" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  exec "$@"' halvenor-session "$@"
