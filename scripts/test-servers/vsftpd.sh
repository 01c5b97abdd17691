#!/usr/bin/env bash
# vsftpd on loopback with a configuration of its own (never the system service):
# anonymous logins, writes allowed under upload/ of a private folder, LIST only
# (vsftpd has no MLSD), and explicit TLS with a certificate from a test CA, without
# requiring TLS session reuse on data connections. vsftpd starts as root and drops
# to the "ftp" user for anonymous sessions, so elsewhere STATE_DIR/skip says why it
# did not start.
#
#   vsftpd.sh start STATE_DIR [DATA_PARENT]
#   vsftpd.sh stop STATE_DIR
#
# The served folder is made in DATA_PARENT (the bench puts it on /dev/shm), else
# in STATE_DIR. STATE_DIR receives: root (the served folder; clients write below
# upload/), port, ca.pem, vsftpd.conf, vsftpd.log, pgid, skip when it did not start.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"
source "$here/ftp-certs.sh"
source "$here/process-group.sh"
cmd=$1 dir=$2 data_parent=${3:-}

unavailable() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "vsftpd needs root to switch to its anonymous user (running as $(id -un))"
    elif [[ ! -x /usr/sbin/vsftpd ]]; then
        echo "/usr/sbin/vsftpd is missing (package vsftpd)"
    elif ! id ftp >/dev/null 2>&1; then
        echo "the user ftp is missing (made by package vsftpd)"
    fi
}

stop_all() {
    mv_stop_group "$dir"
    if [[ -f "$dir/data" ]]; then
        local data
        data=$(cat "$dir/data")
        [[ "$data" == */murnavelle-vsftpd.* ]] && rm -rf "$data"
        rm -f "$dir/data"
    fi
}

case "$cmd" in
start)
    [[ -d "$dir" ]] && stop_all
    rm -rf "$dir" && mkdir -p "$dir"
    reason=$(unavailable)
    if [[ -n "$reason" ]]; then
        echo "$reason" | tee "$dir/skip" >&2
        exit 0
    fi
    data=$(mktemp -d "${data_parent:-$dir}/murnavelle-vsftpd.XXXXXX")
    echo "$data" >"$dir/data"
    # The served root belongs to root and is not writable (vsftpd refuses to chroot
    # into one that is); anonymous writes go below upload/.
    root="$data/root"
    mkdir -p "$root/upload" "$dir/empty"
    chmod 755 "$data" "$root" "$dir/empty"
    chown ftp: "$root/upload"
    ln -s "$root" "$dir/root"
    mv_ftp_certs "$dir/certs"
    cp "$dir/certs/ca.pem" "$dir/ca.pem"
    port=$(mv_free_port)
    echo "$port" >"$dir/port"
    cat >"$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
no_anon_password=YES
anon_root=$root
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
anon_umask=022
ftp_username=ftp
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$dir/empty
log_ftp_protocol=YES
xferlog_enable=YES
vsftpd_log_file=$dir/vsftpd.log
syslog_enable=NO
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$dir/certs/server.pem
rsa_private_key_file=$dir/certs/server.key
CONF
    mv_start_group "$dir" /usr/sbin/vsftpd "$dir/vsftpd.conf" </dev/null >"$dir/stderr.log" 2>&1
    mv_wait_port "$port" || { cat "$dir/stderr.log" >&2; stop_all; exit 1; }
    ;;
stop)
    stop_all
    ;;
esac
