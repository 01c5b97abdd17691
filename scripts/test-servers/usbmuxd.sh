#!/usr/bin/env bash
# Debian's usbmuxd with no device, for the tests that check our framing against the
# real daemon. It has no option for its socket path, so it runs in a private mount
# namespace whose /run is STATE_DIR/run: its socket and pid file land there and the
# system's /run is never touched. The system's own usbmuxd service is left alone.
# Needs root (the namespace); elsewhere it writes STATE_DIR/skip and the tests skip.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cmd=$1 dir=$2
case "$cmd" in
start)
    mv_stop_pid "$dir"
    rm -rf "$dir" && mkdir -p "$dir/run"
    if [[ $(id -u) -ne 0 ]] || ! command -v usbmuxd >/dev/null || ! command -v unshare >/dev/null; then
        echo "needs root, unshare and usbmuxd (scripts/install-deps.sh)" >"$dir/skip"
        exit 0
    fi
    # setsid, unshare and sh each exec the next, so the pid is the daemon's own.
    setsid unshare --mount --propagation private \
        sh -c 'mount --bind "$1" /run && exec usbmuxd -f -n -U root' sh "$dir/run" >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    deadline=$((SECONDS + 90))
    while ((SECONDS < deadline)); do
        [[ -S "$dir/run/usbmuxd" ]] && exit 0
        sleep 0.1
    done
    echo "usbmuxd did not create its socket; its log:" >&2
    cat "$dir/log" >&2
    mv_stop_pid "$dir"
    exit 1
    ;;
stop)
    # The daemon takes a moment to shut down; nothing of it outlives the fixture.
    pid=$(cat "$dir/pid" 2>/dev/null || true)
    mv_stop_pid "$dir"
    for ((i = 0; i < 50; i++)); do
        [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    ;;
esac
