#!/usr/bin/env bash
# An S3-compatible server (s3rver, from tests/s3/node_modules) on loopback with one
# bucket, its objects under STATE_DIR/data.
#   s3rver.sh start STATE_DIR [BUCKET]   s3rver.sh stop STATE_DIR
# Writes port, bucket, key_id and secret into STATE_DIR and logs every request and
# stored part to STATE_DIR/log; when s3rver is not installed it writes the reason to
# STATE_DIR/skip and the tests skip.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"
cmd=$1 dir=$2 bucket=${3:-photos}
server="$here/../../tests/s3/node_modules/.bin/s3rver"
case "$cmd" in
start)
    mv_stop_pid "$dir"
    rm -rf "$dir" && mkdir -p "$dir/data"
    if [[ ! -x "$server" ]] || ! command -v node >/dev/null; then
        echo "s3rver is not installed (scripts/install-deps.sh installs it)" >"$dir/skip"
        exit 0
    fi
    port=$(mv_free_port)
    echo "$port" >"$dir/port"
    echo "$bucket" >"$dir/bucket"
    # s3rver's one account.
    echo S3RVER >"$dir/key_id"
    echo S3RVER >"$dir/secret"
    "$server" -d "$dir/data" -a 127.0.0.1 -p "$port" --configure-bucket "$bucket" >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    mv_wait_port "$port"
    ;;
stop)
    mv_stop_pid "$dir"
    # The objects the tests wrote.
    rm -rf "$dir/data"
    ;;
esac
