#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Package lists live in scripts/deps/*.txt (one package per line, '#' comments),
# so each area keeps its own list. Quick when everything is already present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
    [[ "$status" == "installed" ]] || missing+=("$pkg")
done

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# Servers that the tests start with configurations of their own (listed in
# scripts/deps/*.services-off) never run as system services: a package that
# enabled or started one at install is turned off again.
keep_services_off() {
    local svc
    for svc in $(cat "$here"/deps/*.services-off 2>/dev/null | sed -e 's/#.*//'); do
        local enabled=0
        compgen -G "/etc/rc[2-5].d/S*$svc" >/dev/null && enabled=1
        [[ -e /etc/systemd/system/multi-user.target.wants/$svc.service ]] && enabled=1
        if ((enabled)); then
            echo "install-deps: turning off the system $svc service"
            if command -v systemctl >/dev/null; then
                $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || $SUDO systemctl disable "$svc" >/dev/null 2>&1 || true
            fi
            $SUDO update-rc.d "$svc" disable >/dev/null 2>&1 || true
            $SUDO invoke-rc.d "$svc" stop >/dev/null 2>&1 || true
        fi
    done
}

if ((${#missing[@]} == 0)); then
    echo "install-deps: all ${#wanted[@]} packages present"
    keep_services_off
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# No recommends: gnome-keyring's PAM module and desktop extras stay out.
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
keep_services_off
