#!/usr/bin/env bash
# pyftpdlib servers on loopback for the FTP destination's tests, one process:
#   plain  - plain FTP, with a command log (plain.log)
#   tls    - explicit TLS with a certificate for 127.0.0.1 from a test CA (tls.log)
#   other  - explicit TLS with a certificate for another name, same CA
#   bulk   - plain FTP without a log, for the larger and concurrent tests
# Every server knows the users murnavelle, nopwd (PWD refused), noappe (APPE
# refused) and stall (a store stops being read after 1 MiB), all with the
# password in STATE_DIR/password and the home STATE_DIR/root; and guarded, whose home
# STATE_DIR/guarded holds the folder Closed that it may enter but not list.
#
#   pyftpdlib.sh start STATE_DIR
#   pyftpdlib.sh stop STATE_DIR
#
# STATE_DIR receives: root, guarded, password, ca.pem, plain_port, tls_port, other_port,
# bulk_port, plain.log, tls.log, server.log, pgid.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"
source "$here/ftp-certs.sh"
source "$here/process-group.sh"
cmd=$1 dir=$2

case "$cmd" in
start)
    mv_stop_group "$dir"
    rm -rf "$dir" && mkdir -p "$dir/root" "$dir/certs"
    mv_ftp_certs "$dir/certs"
    cp "$dir/certs/ca.pem" "$dir/ca.pem"
    mv_random_password >"$dir/password"
    args=()
    for server in plain tls other bulk; do
        port=$(mv_free_port)
        echo "$port" >"$dir/${server}_port"
        args+=(--server "$server:$port")
    done
    # Debian's modules: a python3 elsewhere on PATH may not have them.
    mv_start_group "$dir" /usr/bin/python3 "$here/ftp_server.py" --state "$dir" "${args[@]}" >"$dir/server.log" 2>&1
    for server in plain tls other bulk; do
        mv_wait_port "$(cat "$dir/${server}_port")" || { cat "$dir/server.log" >&2; exit 1; }
    done
    ;;
stop)
    mv_stop_group "$dir"
    rm -rf "$dir/root" "$dir/guarded" "$dir/certs"
    ;;
esac
