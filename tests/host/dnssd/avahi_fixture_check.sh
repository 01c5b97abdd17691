#!/usr/bin/env bash
# Checks the private Avahi daemon with the daemon's own tools, on an instance of its
# own: a published service is resolved on lo and on mv0 under the host name mvtest,
# and taking mv0 down removes only mv0's entry. Exits 77 (skipped) where the daemon
# cannot run.
set -euo pipefail
fixture="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/test-servers" && pwd)/avahi.sh"
state=$(mktemp -d)
publisher=
cleanup() {
    [[ -n "$publisher" ]] && kill "$publisher" 2>/dev/null && wait "$publisher" 2>/dev/null
    bash "$fixture" stop "$state"
    rm -rf "$state"
}
trap cleanup EXIT

fail() {
    echo "avahi_fixture_check: $*" >&2
    echo "----- avahi-browse" >&2
    printf '%s\n' "$browsed" >&2
    exit 1
}

bash "$fixture" start "$state"
if [[ -f "$state/skip" ]]; then
    echo "skipped: $(cat "$state/skip")"
    exit 77
fi
export DBUS_SYSTEM_BUS_ADDRESS=$(cat "$state/bus")

avahi-publish -s Check _murnavelle._tcp 6200 id=check >"$state/publish.log" 2>&1 &
publisher=$!
browsed=
# Resolved lines of the service: interface;address;port;txt.
resolved() {
    browsed=$(avahi-browse -rpt _murnavelle._tcp)
    grep '^=;' <<<"$browsed" | grep ';Check;' | cut -d';' -f2,7,8,9,10 | sort || true
}
for ((i = 0; i < 100; i++)); do
    [[ $(resolved | wc -l) -ge 2 ]] && break
    sleep 0.1
done
lines=$(resolved)
[[ $(wc -l <<<"$lines") -eq 2 ]] || fail "expected the service on lo and mv0, got: $lines"
grep -q ';mvtest.local;127.0.0.1;6200;"id=check"$' <<<"$lines" || fail "not resolved on loopback"
grep -q ';mvtest.local;169.254.10.1;6200;"id=check"$' <<<"$lines" || fail "not resolved on mv0"

bash "$fixture" link "$state" mv0 down
for ((i = 0; i < 100; i++)); do
    [[ $(resolved | wc -l) -eq 1 ]] && break
    sleep 0.1
done
lines=$(resolved)
[[ "$lines" == *";mvtest.local;127.0.0.1;6200;"* && $(wc -l <<<"$lines") -eq 1 ]] ||
    fail "with mv0 down, expected only the loopback entry, got: $lines"
echo "avahi_fixture_check: ok"
