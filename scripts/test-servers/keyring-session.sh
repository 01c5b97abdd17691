#!/usr/bin/env bash
# Runs a test program against a real keychain, three times on one temporary HOME:
#   phase 1: a private session bus with gnome-keyring's secret service, unlocked;
#   phase 2: a private session bus with no secret service at all (the bus has no
#            service directories, so nothing can be activated);
#   phase 3: the same keyring back, unlocked again.
# The program learns its phase from MV_KEYRING_PHASE. Usage:
#   keyring-session.sh PROGRAM [ARGS...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [[ "${1:-}" == "--with-keyring" ]]; then
    # Inside dbus-run-session: start the secret service, run the program, stop it.
    shift
    gnome-keyring-daemon --foreground --unlock --components=secrets <"$MV_KEYRING_PASSWORD_FILE" \
        >"$MV_KEYRING_LOG" 2>&1 &
    daemon=$!
    # Up to 60 s of wall-clock time: a start on a busy machine is slow, not broken.
    up=0
    deadline=$((SECONDS + 60))
    while ((SECONDS < deadline)); do
        if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
            up=1
            break
        fi
        sleep 0.1
    done
    if ((up == 0)); then
        echo "keyring-session: the secret service did not start" >&2
        cat "$MV_KEYRING_LOG" >&2
        kill "$daemon" 2>/dev/null || true
        exit 1
    fi
    rc=0
    "$@" || rc=$?
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    exit "$rc"
fi

if (($# == 0)); then
    echo "usage: $0 PROGRAM [ARGS...]" >&2
    exit 2
fi

mv_keyring_home
tmp=$MV_KEYRING_TMP

mv_bare_bus_conf "$tmp/bare-bus.conf" "$tmp/run"

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
for phase in 1 2 3; do
    echo "keyring-session: phase $phase"
    if ((phase == 2)); then
        MV_KEYRING_PHASE=$phase dbus-run-session --config-file="$tmp/bare-bus.conf" -- "$@"
    else
        MV_KEYRING_PHASE=$phase dbus-run-session -- bash "$self" --with-keyring "$@"
    fi
done
