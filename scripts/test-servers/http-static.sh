#!/usr/bin/env bash
# A static HTTP server on loopback serving STATE_DIR/www; the smallest fixture,
# used to check the fixture plumbing itself.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cmd=$1 dir=$2
case "$cmd" in
start)
    mv_stop_pid "$dir"
    rm -rf "$dir" && mkdir -p "$dir/www"
    echo "fixture ok" >"$dir/www/hello.txt"
    port=$(mv_free_port)
    setsid python3 -m http.server "$port" --bind 127.0.0.1 --directory "$dir/www" >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    echo "$port" >"$dir/port"
    mv_wait_port "$port"
    ;;
stop)
    mv_stop_pid "$dir"
    ;;
esac
