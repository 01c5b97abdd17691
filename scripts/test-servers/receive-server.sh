#!/usr/bin/env bash
# Our own receive server on loopback, with a password (none with "open", as the program
# starts out of the box), its inbox in STATE_DIR/Documents.
#   receive-server.sh start STATE_DIR PROGRAM [NAME [open]]
#   receive-server.sh stop STATE_DIR
# Writes port, user, password and name into STATE_DIR.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cmd=$1 dir=$2
case "$cmd" in
start)
    program=$3 name=${4:-Fixture Receiver} access=${5:-password}
    mv_stop_pid "$dir"
    rm -rf "$dir" && mkdir -p "$dir"
    user="fixture-user"
    password=""
    [[ "$access" == open ]] || password="$(head -c 12 /dev/urandom | base64 | tr -d '/+=\n')"
    printf '%s\n' "$user" >"$dir/user"
    printf '%s\n' "$password" >"$dir/password"
    printf '%s\n' "$name" >"$dir/name"
    # The server binds a free port itself and writes it: no window for another
    # program to take a port chosen here.
    setsid "$program" "$dir" "$user" "$password" "$name" >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    deadline=$((SECONDS + 90))
    while ((SECONDS < deadline)); do
        [[ -s "$dir/port" ]] && break
        if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
            cat "$dir/log" >&2
            exit 1
        fi
        sleep 0.1
    done
    [[ -s "$dir/port" ]] || { echo "receive-server: no port after 90 s" >&2; cat "$dir/log" >&2; exit 1; }
    mv_wait_port "$(cat "$dir/port")"
    ;;
stop)
    mv_stop_pid "$dir"
    ;;
esac
