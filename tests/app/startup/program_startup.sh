#!/usr/bin/env bash
# Runs the built program offscreen on a temporary home, with a private session bus
# that offers no services, until its start-up has settled; then checks the log it
# echoed to stderr: every service not built in says so once, in the start-up's
# order, and the sequence ends with "Murnavelle ready". The program, its bus and
# everything they started are ended as one process group, and none may be left.
# Usage: program_startup.sh PROGRAM
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/program_lib.sh"

program=$1
mv_program_test
log="$MV_TMP/stderr.log"

# The receive server is on by default (every address, port 5580): off here.
server_off() {
    mkdir -p "$XDG_CONFIG_HOME/Murnavelle"
    printf '[General]\nmurnavelle.app_settings_v1="{\\"serverEnabled\\":false}"\n' \
        >"$XDG_CONFIG_HOME/Murnavelle/murnavelle.conf"
}
server_off

fail() {
    echo "program_startup: $*" >&2
    echo "----- program's stderr" >&2
    cat "$log" >&2
    exit 1
}

# How long the start-up may take before the test gives up on it: a bound for a hung
# start-up, far above what a busy machine needs (the speed is bench/startup's to show).
settle_limit=180
mv_group_start "$MV_TMP/stdout.log" "$log" dbus-run-session --config-file="$MV_TMP/bare-bus.conf" -- "$program"
settled=0
mv_wait_line "$log" 'app: (Murnavelle ready|start-up stopped)' "$settle_limit" "$MV_GROUP" && settled=1
sleep 0.3 # anything logged right after the end of the sequence
members=$(mv_group_members "$MV_GROUP" | wc -l)
mv_group_finish || fail "the program's processes outlived the test"
((members >= 3)) || fail "expected the session, its bus and the program in one group, found $members processes"

((settled)) || fail "the start-up did not settle within $settle_limit s"
grep -q 'app: start-up stopped' "$log" && fail "the start-up stopped"

# The start-up's own lines, in order.
# (The shell's placeholders for tabs not in this build say so too, and the Home tab's
# last transfer opens the database, beside these.)
mapfile -t lines < <(grep -oE '\[INFO\] app: .*' "$log" | sed 's/^\[INFO\] app: //' |
    grep -v -e '^App started$' -e ' tab not available$' -e '^database opened')
expected=(
    "Murnavelle ready"
)
if [[ "${lines[*]}" != "${expected[*]}" ]]; then
    printf 'got:      %s\n' "${lines[@]}" >&2
    printf 'expected: %s\n' "${expected[@]}" >&2
    fail "the start-up's lines differ"
fi
grep -qE "server: (listening|start failed)" "$log" && fail "the receive server was started, though its preference is off"
grep -q "Receive tab not available" "$log" && fail "the shell has no Receive tab"
# Peer discovery and the host's service-discovery bridge are built in.
grep -qE "discovery: (listening on|could not bind) UDP" "$log" || fail "peer discovery did not start"
grep -q "service-discovery bridge not available" "$log" && fail "the host has no service-discovery bridge"
grep -q "Devices tab not available" "$log" && fail "the Devices tab is not in this build"
# The automatic transfers and the background schedule are in place: no rule, so
# nothing is watched and no timer is left registered.
grep -q 'auto: autotransfer watching 0 rule(s)' "$log" || fail "the automatic transfers did not start"
grep -qE 'bg: (periodic background job cancelled|background task scheduler initialisation failed)' "$log" ||
    fail "the background schedule was not synced"

# Without MURNAVELLE_LOG_STDERR the log stays in memory: the program writes none of it.
quiet="$MV_TMP/quiet.log"
rm -rf "$MV_TMP/home" "$MV_TMP/run"
mv_program_env "$MV_TMP"
server_off
unset MURNAVELLE_LOG_STDERR
mv_group_start "$MV_TMP/stdout.log" "$quiet" dbus-run-session --config-file="$MV_TMP/bare-bus.conf" -- "$program"
# The window claims its instance socket before App loads; the start-up stores a new
# peer id in the preference file once its stores are read. After that, the rest of
# the sequence (which took well under a second in the first run) has 3 s to say
# anything.
instance_socket() { [[ -S "$XDG_RUNTIME_DIR/murnavelle-instance.socket" ]]; }
peer_id_stored() { grep -q '^murnavelle.peer_id=' "$XDG_CONFIG_HOME/Murnavelle/murnavelle.conf" 2>/dev/null; }
through_stores_or_gone() { { instance_socket && peer_id_stored; } || ! mv_alive "$MV_GROUP"; }
mv_wait_for "$settle_limit" through_stores_or_gone || true
started=0 stored=0
instance_socket && started=1
peer_id_stored && stored=1
sleep 3
alive=0
mv_alive "$MV_GROUP" && alive=1
mv_group_finish || fail "the program's processes outlived the test"
((alive)) || fail "the second run ended early"
((started)) || fail "the second run did not start"
((stored)) || fail "the second run did not reach its peer id"
if grep -qE '\[(DEBUG|INFO|WARN|ERROR)\] ' "$quiet"; then
    cat "$quiet" >&2
    fail "log lines reached stderr without MURNAVELLE_LOG_STDERR=1"
fi
echo "program_startup: ok"
