#!/usr/bin/env bash
# Runs a test program once under a temporary HOME, on a private D-Bus bus that stands
# for both the session and the system bus (so it reaches mock system services), with
# gnome-keyring's secret service on it, unlocked.
# Usage: keyring-bus.sh PROGRAM [ARGS...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if (($# == 0)); then
    echo "usage: $0 PROGRAM [ARGS...]" >&2
    exit 2
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/home" "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
export MV_KEYRING_PASSWORD_FILE="$tmp/password" MV_KEYRING_LOG="$tmp/keyring.log"
(umask 077 && head -c 18 /dev/urandom | base64 | tr -d '\n' >"$MV_KEYRING_PASSWORD_FILE")
dbus-run-session -- bash -c 'export DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"; exec bash "$@"' \
    keyring-bus "$here/keyring-session.sh" --with-keyring "$@"
