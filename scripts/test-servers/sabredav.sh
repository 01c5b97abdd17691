#!/usr/bin/env bash
# A SabreDAV WebDAV server on loopback (php -S with 4 workers) serving STATE_DIR/root,
# with the partial-update extension and Basic (default) or Digest authentication.
#   sabredav.sh start STATE_DIR [basic|digest]   sabredav.sh stop STATE_DIR
# Writes port, user, password and realm into STATE_DIR; every request is logged to
# STATE_DIR/requests as "<METHOD> <path>". When php or SabreDAV is missing it writes
# the reason to STATE_DIR/skip and the tests skip.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"
source "$here/process-group.sh"
cmd=$1 dir=$2 auth=${3:-basic}
case "$cmd" in
start)
    mv_stop_group "$dir"
    rm -rf "$dir" && mkdir -p "$dir/root" "$dir/docroot"
    if ! command -v php >/dev/null || [[ ! -f /usr/share/php/Sabre/autoload.php ]]; then
        echo "php-cli or php-sabre-dav is not installed (scripts/install-deps.sh installs them)" >"$dir/skip"
        exit 0
    fi
    user=alice
    password=$(mv_random_password)
    realm=Fixture
    echo "$user" >"$dir/user"
    echo "$password" >"$dir/password"
    echo "$realm" >"$dir/realm"
    echo "$auth" >"$dir/auth"
    printf '%s:%s:%s\n' "$user" "$realm" "$(printf '%s:%s:%s' "$user" "$realm" "$password" | md5sum | cut -d' ' -f1)" \
        >"$dir/htdigest"
    : >"$dir/requests"
    port=$(mv_free_port)
    echo "$port" >"$dir/port"
    export MV_DAV_ROOT="$dir/root" MV_DAV_AUTH="$auth" MV_DAV_USER="$user" MV_DAV_PASSWORD_FILE="$dir/password" \
        MV_DAV_DIGEST_FILE="$dir/htdigest" MV_DAV_LOG="$dir/requests" PHP_CLI_SERVER_WORKERS=4
    # Uploads of tens of MiB: no limit on the request body or the memory PHP takes for it.
    mv_start_group "$dir" php -d post_max_size=0 -d upload_max_filesize=0 -d memory_limit=-1 \
        -S "127.0.0.1:$port" -t "$dir/docroot" "$here/sabredav/server.php" >"$dir/log" 2>&1
    mv_wait_port "$port"
    ;;
stop)
    mv_stop_group "$dir"
    # The files the tests wrote.
    rm -rf "$dir/root"
    ;;
esac
