#!/usr/bin/env bash
# The built program, started twice on one home and one session bus: the second start
# asks the first to show its window and leaves with status 0, saying why; the first
# keeps running. After the first is killed outright, a new start takes its place.
# Usage: single_instance.sh PROGRAM
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/program_lib.sh"

if [[ "${1:-}" == "--on-bus" ]]; then
    # Inside the session, in the test's process group: the steps themselves.
    program=$2 tmp=$3
    fail() {
        echo "single_instance: $*" >&2
        for f in "$tmp"/*.err; do
            echo "----- $(basename "$f")" >&2
            cat "$f" >&2
        done
        exit 1
    }
    ready='app: (Murnavelle ready|start-up stopped)'

    "$program" >"$tmp/first.out" 2>"$tmp/first.err" &
    first=$!
    # The limits are bounds for a hung program, not measures of speed.
    mv_wait_line "$tmp/first.err" "$ready" 120 "$first" || fail "the first start did not get ready"

    rc=0
    timeout 120 "$program" >"$tmp/second.out" 2>"$tmp/second.err" || rc=$?
    ((rc == 0)) || fail "the second start ended with status $rc"
    grep -q "Murnavelle is already running (process $first)" "$tmp/second.err" ||
        fail "the second start did not say why it left"
    grep -q 'app: App started' "$tmp/second.err" && fail "the second start loaded App"
    mv_wait_line "$tmp/first.err" 'another start asked for the window' 60 "$first" ||
        fail "the first instance was not asked for its window"
    mv_alive "$first" || fail "the first instance ended"

    # Killed without a chance to clean up: its lock and socket stay behind, and the
    # next start takes them over.
    kill -KILL "$first"
    wait "$first" 2>/dev/null || true
    "$program" >"$tmp/third.out" 2>"$tmp/third.err" &
    third=$!
    mv_wait_line "$tmp/third.err" "$ready" 120 "$third" || fail "a start after the first was killed did not get ready"
    grep -q 'already running' "$tmp/third.err" && fail "a killed instance still counted as running"
    grep -q 'app: start-up stopped' "$tmp/third.err" && fail "the start-up stopped"
    kill "$third"
    wait "$third" 2>/dev/null || true
    exit 0
fi

program=$1
mv_program_test
self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
mv_group_start "$MV_TMP/session.out" "$MV_TMP/session.err" \
    dbus-run-session --config-file="$MV_TMP/bare-bus.conf" -- bash "$self" --on-bus "$program" "$MV_TMP"
rc=0
wait "$MV_GROUP" || rc=$?
mv_group_finish || { echo "single_instance: processes outlived the test" >&2; exit 1; }
cat "$MV_TMP/session.err" >&2
((rc == 0)) || exit "$rc"
echo "single_instance: ok"
