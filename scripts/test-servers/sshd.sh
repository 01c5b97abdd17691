#!/usr/bin/env bash
# SFTP servers on loopback for the SFTP destination's tests and bench:
#   - OpenSSH's sshd with a configuration, host key and authorized keys of its own,
#     serving a private folder as a system user of its own ("mvsftp-" and eight
#     hex digits, nologin shell, random password), removed again at the end, so
#     runs side by side never change each other's login. Users left by a run that
#     was killed are removed by the next start. sshd keeps OpenSSH's defaults for
#     algorithms (RSA keys sign with SHA-2 only). sshd switches users, so this part
#     needs root; elsewhere STATE_DIR/skip says why it did not start.
#   - rclone's SFTP server (which has no statvfs) on a folder of its own.
#
#   sshd.sh start STATE_DIR [DATA_PARENT]
#   sshd.sh stop STATE_DIR
#
# The served folders live in a fresh folder under /run, where sshd may chroot the
# SFTP subsystem: its request log (every stat, mkdir, open, at DEBUG3) then reaches
# STATE_DIR/sftp.log through a syslog socket inside the chroot. With DATA_PARENT
# (the bench puts them on /dev/shm) there is no chroot and no request log.
#
# STATE_DIR receives: root (the served folder here), server_root (the same folder as
# the server names it), port, user, uid, gid, password, keys/ (client keys:
# ed25519, ecdsa, rsa2048 and rsa2048_passphrase in the PEM form older ssh-keygen
# wrote, rsa4096 and rsa4096_passphrase in OpenSSH's form, ed25519_passphrase; the
# passphrase of the *_passphrase keys is in key_passphrase), host_key.pub,
# sshd.log, sftp.log (chroot only), rclone_root, rclone_port, rclone_user,
# rclone_password, and skip when sshd did not start.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cmd=$1 dir=$2
user=mvsftp-$(head -c 4 /dev/urandom | od -An -tx1 | tr -d " \n")
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

random_secret() { head -c 18 /dev/urandom | base64 | tr -d '\n/+='; }

# Ends the process group led by the pid in file $1 (started with setsid), waits for it.
stop_group() {
    local file=$1 pid child i state
    [[ -f "$file" ]] || return 0
    pid=$(cat "$file")
    # sshd's per-connection children lead process groups of their own.
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
    kill -- "-$pid" 2>/dev/null || true
    # Gone, or a zombie that only its (foreign) parent can reap.
    for ((i = 0; i < 50; i++)); do
        state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
        [[ -z "$state" || "$state" == Z* ]] && break
        sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$file"
}

stop_all() {
    stop_group "$dir/sshd_pid"
    stop_group "$dir/syslog_pid"
    stop_group "$dir/rclone_pid"
    if [[ -f "$dir/user" ]]; then
        userdel "$(cat "$dir/user")" >/dev/null 2>&1 || true
        rm -f "$dir/user"
    fi
    if [[ -f "$dir/made_run_sshd" ]]; then
        rmdir /run/sshd 2>/dev/null || true
        rm -f "$dir/made_run_sshd"
    fi
    if [[ -f "$dir/data" ]]; then
        local data
        data=$(cat "$dir/data")
        [[ "$data" == */murnavelle-sftp.* ]] && rm -rf "$data"
        rm -f "$dir/data"
    fi
}

# Why sshd cannot run here, or nothing.
sshd_unavailable() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "sshd needs root to switch to its test user (running as $(id -un))"
    elif [[ ! -x /usr/sbin/sshd ]]; then
        echo "/usr/sbin/sshd is missing (package openssh-server)"
    fi
}

# sshd chroots only below folders that root owns and no one else may write.
chroot_safe() {
    local path=$1
    while [[ -n "$path" ]]; do
        [[ "$(stat -c '%u' "$path")" == 0 ]] || return 1
        (($(stat -c '0%a' "$path") & 022)) && return 1
        [[ "$path" == / ]] && return 0
        path=$(dirname "$path")
    done
}

# Each user carries its state folder as its comment; one whose folder is gone
# belonged to a run that never reached its stop.
remove_stale_users() {
    local name comment
    while IFS=: read -r name _ _ _ comment _; do
        [[ "$name" =~ ^mvsftp-[0-9a-f]{8}$ && "$comment" == /* && ! -d "$comment" ]] &&
            userdel "$name" >/dev/null 2>&1 || true
    done < <(getent passwd)
}

make_user() {
    remove_stale_users
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
        --comment "$dir" "$user"
    echo "$user" >"$dir/user"
    random_secret >"$dir/password"
    echo "$user:$(cat "$dir/password")" | chpasswd
    id -u "$user" >"$dir/uid"
    id -g "$user" >"$dir/gid"
}

start_rclone() {
    local data=$1 port
    port=$(mv_free_port)
    mkdir -p "$data/rclone" "$dir/rclone-cache"
    echo "$data/rclone" >"$dir/rclone_root"
    ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/rclone_host_key"
    echo murnavelle >"$dir/rclone_user"
    random_secret >"$dir/rclone_password"
    # Credentials through the environment, so they stay out of the process list.
    RCLONE_USER=murnavelle RCLONE_PASS=$(cat "$dir/rclone_password") RCLONE_CONFIG=/dev/null \
        setsid rclone serve sftp "$data/rclone" --addr "127.0.0.1:$port" --key "$dir/rclone_host_key" \
        --cache-dir "$dir/rclone-cache" >"$dir/rclone.log" 2>&1 &
    echo $! >"$dir/rclone_pid"
    echo "$port" >"$dir/rclone_port"
    mv_wait_port "$port"
}

# $1: the data folder; $2: 1 to chroot the subsystem into it.
start_sshd() {
    local data=$1 chroot=$2 port subsystem i
    if [[ ! -d /run/sshd ]]; then
        mkdir -p /run/sshd && chmod 755 /run/sshd
        touch "$dir/made_run_sshd"
    fi
    mkdir -p "$dir/keys"
    ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/host_key"
    random_secret >"$dir/key_passphrase"
    ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/keys/ed25519"
    ssh-keygen -q -t ed25519 -N "$(cat "$dir/key_passphrase")" -C '' -f "$dir/keys/ed25519_passphrase"
    ssh-keygen -q -t ecdsa -b 256 -N '' -C '' -f "$dir/keys/ecdsa"
    ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C '' -f "$dir/keys/rsa2048"
    ssh-keygen -q -t rsa -b 2048 -m PEM -N "$(cat "$dir/key_passphrase")" -C '' -f "$dir/keys/rsa2048_passphrase"
    ssh-keygen -q -t rsa -b 4096 -N '' -C '' -f "$dir/keys/rsa4096"
    ssh-keygen -q -t rsa -b 4096 -N "$(cat "$dir/key_passphrase")" -C '' -f "$dir/keys/rsa4096_passphrase"
    cat "$dir"/keys/*.pub >"$data/authorized_keys"
    chmod 644 "$data/authorized_keys"
    mkdir -p "$data/root"
    chown "$user:" "$data/root"
    echo "$data/root" >"$dir/root"

    if ((chroot)); then
        echo /root >"$dir/server_root"
        subsystem="internal-sftp -d /root -l DEBUG3"
        mkdir -p "$data/dev"
        : >"$dir/sftp.log"
        setsid python3 "$here/syslog_sink.py" "$data/dev/log" "$dir/sftp.log" >"$dir/syslog.err" 2>&1 &
        echo $! >"$dir/syslog_pid"
        deadline=$((SECONDS + 60))
        while ((SECONDS < deadline)); do
            [[ -S "$data/dev/log" ]] && break
            sleep 0.05
        done
        [[ -S "$data/dev/log" ]] || { echo "the syslog socket did not appear" >&2; exit 1; }
    else
        echo "$data/root" >"$dir/server_root"
        subsystem="internal-sftp -d $data/root"
    fi

    port=$(mv_free_port)
    {
        cat <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile none
UsePAM no
StrictModes no
AuthorizedKeysFile $data/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers $user
AllowTcpForwarding no
X11Forwarding no
MaxStartups 100
LogLevel VERBOSE
Subsystem sftp $subsystem
CONF
        ((chroot)) && echo "ChrootDirectory $data"
    } >"$dir/sshd_config"
    /usr/sbin/sshd -t -f "$dir/sshd_config"
    setsid /usr/sbin/sshd -D -e -f "$dir/sshd_config" >"$dir/sshd.log" 2>&1 &
    echo $! >"$dir/sshd_pid"
    echo "$port" >"$dir/port"
    mv_wait_port "$port"
}

case "$cmd" in
start)
    if [[ -d "$dir" ]]; then stop_all; fi
    rm -rf "$dir" && mkdir -p "$dir" && chmod 700 "$dir"
    skip=$(sshd_unavailable)
    if [[ -n "$skip" ]]; then
        echo "$skip" >"$dir/skip"
    else
        make_user
    fi
    chroot=0
    if [[ -n "${3:-}" ]]; then
        parent=$3
    elif [[ -z "$skip" ]] && chroot_safe /run; then
        parent=/run
        chroot=1
    else
        # The first temporary folder that the test user can enter.
        for parent in "${TMPDIR:-/tmp}" /tmp /var/tmp; do
            [[ -n "$skip" ]] || runuser -u "$user" -- test -x "$parent" && break
        done
    fi
    data=$(mktemp -d "$parent/murnavelle-sftp.XXXXXX")
    chmod 755 "$data"
    echo "$data" >"$dir/data"
    if [[ -z "$skip" ]] && ! runuser -u "$user" -- test -x "$data"; then
        echo "$user cannot enter $data" >&2
        exit 1
    fi
    start_rclone "$data"
    [[ -n "$skip" ]] || start_sshd "$data" "$chroot"
    ;;
stop)
    stop_all
    ;;
esac
