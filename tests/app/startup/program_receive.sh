#!/usr/bin/env bash
# The built program with default settings and no session bus at all, as on a
# headless machine or a desktop without a keyring: the receive server, on by default
# and asking no password, answers /api/hello on port 5580. With a password noted as
# set, which the missing keyring cannot give, it stays off and the log says why.
# The program runs in a network namespace of its own (as root), so that port 5580 is
# its alone; elsewhere the test runs only while the port is free, and is skipped
# (status 77) otherwise.
# Usage: program_receive.sh PROGRAM
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [[ -z "${MV_OWN_NETWORK:-}" ]]; then
    if unshare --net true 2>/dev/null; then
        exec unshare --net env MV_OWN_NETWORK=1 bash "$here/program_receive.sh" "$@"
    fi
    if (exec 3<>/dev/tcp/127.0.0.1/5580) 2>/dev/null; then
        echo "program_receive: skipped: port 5580 is taken and no network namespace can be made here (needs root)"
        exit 77
    fi
else
    ip link set lo up
fi

source "$here/program_lib.sh"
program=$1
mv_program_test
# Not even a bus to ask: the address leads nowhere.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$MV_TMP/no-session-bus"
log="$MV_TMP/stderr.log"

fail() {
    echo "program_receive: $*" >&2
    echo "----- program's stderr" >&2
    cat "$log" >&2
    exit 1
}

# Runs the program until its start-up settles; leaves it running as MV_GROUP.
run_program() {
    mv_group_start "$MV_TMP/stdout.log" "$log" "$program"
    # A bound for a hung start-up, not a measure of speed.
    mv_wait_line "$log" 'app: (Murnavelle ready|start-up stopped)' 120 "$MV_GROUP" ||
        fail "the start-up did not settle within 120 s"
}

run_program
grep -q 'could not read the receive password' "$log" || fail "the keyring was reachable: the test proves nothing"
hello=$(curl -q -s --max-time 10 http://127.0.0.1:5580/api/hello) || fail "nothing answered on 5580"
[[ "$hello" == *'"app":"Murnavelle"'* ]] || fail "not the greeting: $hello"
grep -q 'server: listening on' "$log" || fail "no listening line"
mv_group_finish || fail "the program's processes outlived the test"

# A password was set on this computer, with a keyring then: the server stays off.
conf="$XDG_CONFIG_HOME/Murnavelle/murnavelle.conf"
printf '[General]\nmurnavelle.receive_password_set=true\n' >"$conf"
: >"$log"
run_program
grep -q '\[ERROR\] server: start failed: the receive password cannot be read from the keyring, so receiving stays off$' "$log" ||
    fail "no one-sentence reason in the log"
# curl ran and found nothing listening (its status 7): not a curl that could not run.
status=0
curl -q -s --max-time 5 -o /dev/null http://127.0.0.1:5580/api/hello || status=$?
((status == 7)) || fail "port 5580 was not found closed (curl status $status; 0: the server answered without the password it was set to ask)"
mv_group_finish || fail "the program's processes outlived the test"
echo "program_receive: ok"
