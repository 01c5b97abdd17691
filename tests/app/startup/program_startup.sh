#!/usr/bin/env bash
# Runs the built program offscreen on a temporary home, with a private session bus
# that offers no services, until its start-up has settled; then checks the log it
# wrote to stderr: every service not built in says so once, in the start-up's
# order, and the sequence ends with "Murnavelle ready". Usage:
#   program_startup.sh PROGRAM
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/test-servers" && pwd)/lib.sh"

program=$1
tmp=$(mktemp -d)
pid=
cleanup() {
    if [[ -n "$pid" ]]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home" "$tmp/run" "$tmp/Pictures"
chmod 700 "$tmp/home" "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CACHE_HOME="$tmp/home/.cache"
export MURNAVELLE_LIBRARY="$tmp/Pictures" QT_QPA_PLATFORM=offscreen
unset DBUS_SESSION_BUS_ADDRESS

mv_bare_bus_conf "$tmp/bare-bus.conf" "$tmp/run"

# The receive server is on by default (every address, port 5580): off here.
mkdir -p "$XDG_CONFIG_HOME/Murnavelle"
printf '[General]\nmurnavelle.app_settings_v1="{\\"serverEnabled\\":false}"\n' >"$XDG_CONFIG_HOME/Murnavelle/murnavelle.conf"

log="$tmp/stderr.log"
dbus-run-session --config-file="$tmp/bare-bus.conf" -- "$program" >"$tmp/stdout.log" 2>"$log" &
pid=$!

settled=0
for ((i = 0; i < 600; i++)); do
    if grep -qE 'app: (Murnavelle ready|start-up stopped)' "$log"; then
        settled=1
        break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
sleep 0.3 # anything logged right after the end of the sequence
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=

fail() {
    echo "program_startup: $*" >&2
    echo "----- program's stderr" >&2
    cat "$log" >&2
    exit 1
}

((settled)) || fail "the start-up did not settle within 60 s"
grep -q 'app: start-up stopped' "$log" && fail "the start-up stopped"

# The start-up's own lines, in order.
mapfile -t lines < <(grep -oE '\[INFO\] app: .*' "$log" | sed 's/^\[INFO\] app: //' | grep -v '^App started$')
expected=(
    "SavedDevicesController not available"
    "PeerDiscovery not available"
    "AutoTransferService not available"
    "BackgroundScheduler not available"
    "IngestController not available"
    "Murnavelle ready"
)
if [[ "${lines[*]}" != "${expected[*]}" ]]; then
    printf 'got:      %s\n' "${lines[@]}" >&2
    printf 'expected: %s\n' "${expected[@]}" >&2
    fail "the start-up's lines differ"
fi
grep -qE "server: (listening|start failed)" "$log" && fail "the receive server was started, though its preference is off"
echo "program_startup: ok"
