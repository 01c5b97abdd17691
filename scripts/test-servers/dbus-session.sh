#!/usr/bin/env bash
# Runs a command on a private D-Bus bus that serves as both the session and the
# system bus, so tests reach mock system services (NetworkManager, hostname1) and
# session services (notifications) without touching the machine's own buses.
# Usage: dbus-session.sh COMMAND [ARGS...]
set -euo pipefail
if ! command -v dbus-run-session >/dev/null; then
    echo "dbus-run-session is missing (package dbus-daemon)" >&2
    exit 1
fi
exec dbus-run-session -- bash -c 'export DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"; exec "$@"' dbus-session "$@"
