#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Package lists live in scripts/deps/*.txt (one package per line, '#' comments),
# so each area keeps its own list. Quick when everything is already present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Test tools from npm (each tests/ folder with a package-lock.json).
bash "$here/install-npm-tools.sh"

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
    [[ "$status" == "installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
    echo "install-deps: all ${#wanted[@]} packages present"
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# openssh-server is here for the sshd that the tests run with their own
# configuration: the system's sshd service is kept from ever starting (Debian's
# units and init script honour this file; /usr/sbin/sshd itself does not).
if printf '%s\n' "${missing[@]}" | grep -qx openssh-server && [[ ! -e /usr/sbin/sshd ]]; then
    $SUDO mkdir -p /etc/ssh
    $SUDO touch /etc/ssh/sshd_not_to_be_run
fi
$SUDO apt-get update -qq
# No recommends: gnome-keyring's PAM module and desktop extras stay out.
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
