#!/usr/bin/env bash
# The built program on a real X server (Xvfb, 1440 × 900, no window manager) with a
# temporary home: during the intro its window is the 960 × 540 launcher centred at
# (240, 180); once the intro has gone it is back at its first size, 1368 × 855.
# Pictures of both go to $MV_BUILD_DIR/xvfb/ for people to look at.
# Usage: program_xvfb.sh PROGRAM
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/program_lib.sh"

if [[ "${1:-}" == "--on-display" ]]; then
    # Inside xvfb-run and the private session bus: the steps themselves.
    program=$2 tmp=$3 shots=$4
    fail() {
        echo "program_xvfb: $*" >&2
        echo "----- program's stderr" >&2
        cat "$tmp/program.err" >&2
        exit 1
    }
    # "<width>x<height>+<x>+<y>" of the program's window (its class is the program's;
    # Qt's helper windows share the title but have none), or nothing.
    geometry() {
        xwininfo -root -tree 2>/dev/null | grep -F '("murnavelle" "Murnavelle")' | head -n 1 |
            grep -oE '[0-9]+x[0-9]+[+-][0-9]+[+-][0-9]+' | head -n 1 || true
    }
    # Waits for the geometry, at most the seconds given (wall-clock time) while the
    # program runs.
    at_or_gone() { [[ "$(geometry)" == "$1" ]] || ! mv_alive "$pid"; }
    wait_geometry() { # expected seconds
        mv_wait_for "$2" at_or_gone "$1" && [[ "$(geometry)" == "$1" ]]
    }

    QT_QPA_PLATFORM=xcb "$program" >"$tmp/program.out" 2>"$tmp/program.err" &
    pid=$!
    # The intro lasts until the start-up has settled, so a window slow to come on a
    # busy machine still comes as the launcher. The limits are bounds for a hung
    # program, not measures of speed.
    wait_geometry 960x540+240+180 60 || fail "no 960x540 launcher at (240,180) in the intro (last: $(geometry))"
    sleep 0.5 # the photograph and the pill in place
    import -window root "$shots/intro.png"
    mv_wait_line "$tmp/program.err" 'app: (Murnavelle ready|start-up stopped)' 120 "$pid" ||
        fail "the start-up did not settle"
    grep -q 'app: start-up stopped' "$tmp/program.err" && fail "the start-up stopped"
    wait_geometry 1368x855+36+22 60 || fail "the window did not return to 1368x855 (last: $(geometry))"
    sleep 0.5 # the intro's fade and the frame's animation over
    import -window root "$shots/shell.png"
    kill "$pid"
    wait "$pid" || true
    exit 0
fi

program=$1
mv_program_test
unset QT_QPA_PLATFORM
shots="${MV_BUILD_DIR:-$MV_TMP}/xvfb"
mkdir -p "$shots"
mkdir -p "$XDG_CONFIG_HOME/Murnavelle"
# The receive server is on by default (every address, port 5580): off here.
printf '[General]\nmurnavelle.app_settings_v1="{\\"serverEnabled\\":false}"\n' \
    >"$XDG_CONFIG_HOME/Murnavelle/murnavelle.conf"
mv_group_start "$MV_TMP/xvfb.out" "$MV_TMP/xvfb.err" \
    xvfb-run -a -s "-screen 0 1440x900x24 -nolisten tcp" \
    dbus-run-session --config-file="$MV_TMP/bare-bus.conf" -- \
    bash "${BASH_SOURCE[0]}" --on-display "$program" "$MV_TMP" "$shots"
rc=0
wait "$MV_GROUP" || rc=$?
mv_group_finish || { echo "program_xvfb: processes outlived the test" >&2; exit 1; }
if ((rc != 0)); then
    cat "$MV_TMP/xvfb.err" >&2
    exit 1
fi
echo "program_xvfb: ok"
