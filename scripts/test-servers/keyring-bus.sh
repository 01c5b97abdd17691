#!/usr/bin/env bash
# Runs a test program once under a temporary HOME, on a private D-Bus bus that stands
# for both the session and the system bus (so it reaches mock system services), with
# gnome-keyring's secret service on it, unlocked.
# Usage: keyring-bus.sh PROGRAM [ARGS...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"
if (($# == 0)); then
    echo "usage: $0 PROGRAM [ARGS...]" >&2
    exit 2
fi
mv_keyring_home
dbus-run-session -- bash -c 'export DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"; exec bash "$@"' \
    keyring-bus "$here/keyring-session.sh" --with-keyring "$@"
