# Helpers for fixtures whose server forks workers that outlive it (php -S): the
# server is started as the leader of its own process group and stopped as a group.

# Starts "$@" in a new session, its own process group; writes the group id to $dir/pgid.
mv_start_group() {
    local dir=$1
    shift
    setsid "$@" &
    echo $! >"$dir/pgid"
}

# Ends the process group in $1/pgid: TERM, then KILL for what is left after 5 s.
mv_stop_group() {
    local dir=$1 pgid i
    [[ -f "$dir/pgid" ]] || return 0
    pgid=$(cat "$dir/pgid")
    kill -TERM -- "-$pgid" 2>/dev/null || true
    # Zombies waiting for a reaper count as gone.
    for ((i = 0; i < 50; i++)); do
        ps -o stat= -g "$pgid" 2>/dev/null | grep -qv '^Z' || break
        sleep 0.1
    done
    kill -KILL -- "-$pgid" 2>/dev/null || true
    rm -f "$dir/pgid"
}

# A password for one run of a fixture.
mv_random_password() {
    head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'
}
