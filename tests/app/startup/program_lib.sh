# Helpers for tests that run the built program: a private home, runtime folder and
# session bus, and every program started in a process group of its own that is
# ended whole, so that neither the program nor its bus outlives the test.
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/test-servers" && pwd)/lib.sh"

# Makes the folders under $1 and points HOME, XDG_* and the photo library at them;
# writes $1/bare-bus.conf, a session bus that offers no services.
mv_program_env() {
    local tmp=$1
    mkdir -p "$tmp/home" "$tmp/run" "$tmp/Pictures"
    chmod 700 "$tmp/home" "$tmp/run"
    export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/home/.config"
    export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CACHE_HOME="$tmp/home/.cache"
    export MURNAVELLE_LIBRARY="$tmp/Pictures" QT_QPA_PLATFORM=offscreen MURNAVELLE_LOG_STDERR=1
    unset DBUS_SESSION_BUS_ADDRESS
    mv_bare_bus_conf "$tmp/bare-bus.conf" "$tmp/run"
}

# Sets up a test: a temporary folder MV_TMP with the private environment above,
# removed on exit together with the process group MV_GROUP when one is running.
mv_program_test() {
    MV_TMP=$(mktemp -d)
    MV_GROUP=
    trap mv_program_test_end EXIT
    trap 'exit 1' INT TERM HUP
    mv_program_env "$MV_TMP"
}
mv_program_test_end() {
    [[ -n "$MV_GROUP" ]] && mv_group_end "$MV_GROUP" || true
    rm -rf "$MV_TMP"
}

# Ends the process group MV_GROUP as mv_group_end does, and forgets it.
mv_group_finish() {
    local group=$MV_GROUP
    MV_GROUP=
    mv_group_end "$group"
}

# Starts COMMAND... as the leader of a new process group (and session), with stdout
# and stderr to the files $2 and $3; sets MV_GROUP to its id (also its pid).
mv_group_start() {
    local out=$1 err=$2
    shift 2
    setsid "$@" >"$out" 2>"$err" &
    MV_GROUP=$!
}

# The processes of group $1 that are still running (zombies, which only wait to be
# reaped, do not count). One ps for the whole table: a fork per process made each
# call take seconds on a busy machine.
mv_group_members() {
    ps -e -o pid=,pgid=,stat= | awk -v g="$1" '$2 == g && $3 !~ /^Z/ { print $1 }'
}

# Runs COMMAND... every 0.1 s until it succeeds, for at most $1 seconds of wall-clock
# time (not a count of rounds: on a busy machine each round's forks take far longer
# than its sleep). Answers the command's last status.
mv_wait_for() {
    local limit=$1 deadline
    shift
    deadline=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# True when process group $1 has no process left running.
mv_group_gone() {
    [[ -z "$(mv_group_members "$1")" ]]
}

# Ends process group $1: TERM, then KILL what is left after 10 s. Answers non-zero,
# naming them, when processes remain 30 s after that.
mv_group_end() {
    local pgid=$1
    kill -TERM -- "-$pgid" 2>/dev/null || true
    if ! mv_wait_for 10 mv_group_gone "$pgid"; then
        kill -KILL -- "-$pgid" 2>/dev/null || true
        mv_wait_for 30 mv_group_gone "$pgid" || true
    fi
    wait "$pgid" 2>/dev/null || true
    local left
    left=$(mv_group_members "$pgid")
    if [[ -n "$left" ]]; then
        echo "processes of group $pgid still running: $left" >&2
        return 1
    fi
}

# True while process $1 runs (a zombie, which only waits to be reaped, does not).
# Read with the shell's own `read`: no fork per call.
mv_alive() {
    local line fields
    { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
    read -r -a fields <<<"${line##*) }"
    [[ "${fields[0]}" != Z ]]
}

# True when file $1 has a line matching the extended expression $2.
mv_has_line() {
    grep -qE "$2" "$1" 2>/dev/null
}

# Waits until file $1 has a line matching the extended expression $2, at most $3
# seconds of wall-clock time, while process $4 runs. Answers non-zero otherwise.
mv_wait_line() {
    local file=$1 pattern=$2 limit=$3 pid=$4 deadline
    deadline=$((SECONDS + limit))
    until mv_has_line "$file" "$pattern"; do
        if ! mv_alive "$pid"; then
            mv_has_line "$file" "$pattern"
            return
        fi
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# b3sum's digest of one file. Status 1, and why on stderr, unless b3sum ran to its end
# and printed one digest: two failed runs must never compare equal.
mv_b3sum() {
    local out status=0
    out=$(timeout -s KILL 120 b3sum --no-names -- "$1") || status=$?
    if ((status != 0)); then
        echo "b3sum failed on $1 (status $status)" >&2
        return 1
    fi
    if [[ ! "$out" =~ ^[0-9a-f]{64}$ ]]; then
        echo "b3sum printed '${out:0:200}' for $1, not one digest" >&2
        return 1
    fi
    printf '%s\n' "$out"
}
