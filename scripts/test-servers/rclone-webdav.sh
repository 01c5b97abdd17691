#!/usr/bin/env bash
# `rclone serve webdav` on loopback serving STATE_DIR/root with Basic authentication:
# a server without the partial-update extension or a quota, that refuses a folder
# whose parent is missing.   rclone-webdav.sh start|stop STATE_DIR
# Writes port, user and password into STATE_DIR, or the reason to skip into STATE_DIR/skip.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"
source "$here/process-group.sh"
cmd=$1 dir=$2
case "$cmd" in
start)
    mv_stop_group "$dir"
    rm -rf "$dir" && mkdir -p "$dir/root"
    if ! command -v rclone >/dev/null; then
        echo "rclone is not installed (scripts/install-deps.sh installs it)" >"$dir/skip"
        exit 0
    fi
    user=bob
    password=$(mv_random_password)
    echo "$user" >"$dir/user"
    echo "$password" >"$dir/password"
    port=$(mv_free_port)
    echo "$port" >"$dir/port"
    : >"$dir/rclone.conf"
    # No directory cache: the tests change files behind the server's back.
    mv_start_group "$dir" rclone serve webdav "$dir/root" --config "$dir/rclone.conf" \
        --addr "127.0.0.1:$port" --user "$user" --pass "$password" --dir-cache-time 0s --poll-interval 0 \
        >"$dir/log" 2>&1
    mv_wait_port "$port"
    ;;
stop)
    mv_stop_group "$dir"
    rm -rf "$dir/root"
    ;;
esac
