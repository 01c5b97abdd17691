#!/usr/bin/env bash
# Runs the launcher drag test on a private X display (Xvfb, 1440 × 900) with openbox
# as the window manager, or with none, in a process group of its own that is ended
# whole: neither the display, the window manager nor the test outlives it.
# Usage: launcher_xvfb.sh TEST_BINARY none|openbox
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../app/startup/program_lib.sh"

if [[ "${1:-}" == "--on-display" ]]; then
    binary=$2 wm=$3
    if [[ "$wm" == openbox ]]; then
        openbox --sm-disable >"$MV_TMP/openbox.log" 2>&1 &
        # Up once it names itself on the root window.
        for ((i = 0; i < 100; i++)); do
            xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
            sleep 0.1
        done
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || {
            echo "launcher_xvfb: openbox did not start" >&2
            cat "$MV_TMP/openbox.log" >&2
            exit 1
        }
    fi
    QT_QPA_PLATFORM=xcb MV_LAUNCHER_WM="$wm" "$binary"
    exit $?
fi

binary=$1 wm=$2
mv_program_test
unset QT_QPA_PLATFORM
export MV_TMP
mv_group_start "$MV_TMP/xvfb.out" "$MV_TMP/xvfb.err" \
    xvfb-run -a -s "-screen 0 1440x900x24 -nolisten tcp" \
    dbus-run-session --config-file="$MV_TMP/bare-bus.conf" -- \
    bash "${BASH_SOURCE[0]}" --on-display "$binary" "$wm"
rc=0
wait "$MV_GROUP" || rc=$?
mv_group_finish || { echo "launcher_xvfb: processes outlived the test" >&2; exit 1; }
cat "$MV_TMP/xvfb.out"
if ((rc != 0)); then
    cat "$MV_TMP/xvfb.err" >&2
    exit 1
fi
