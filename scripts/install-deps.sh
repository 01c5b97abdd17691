#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need, then the
# test tools from npm. Package lists live in scripts/deps/*.txt (one package per line,
# '#' comments; "package?command" installs the package only when the command is
# missing), so each area keeps its own list. Quick when everything is already present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t listed < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

wanted=()
for entry in "${listed[@]}"; do
    if [[ "$entry" == *\?* ]]; then
        command -v "${entry#*\?}" >/dev/null 2>&1 && continue
        entry=${entry%%\?*}
    fi
    wanted+=("$entry")
done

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
else
    echo "install-deps: installing ${missing[*]}"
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
fi
keep_services_off

# Test tools from npm, exactly as locked, one folder under tests/ per tool set; each
# installed again only when its lock file changed since the last install. Nothing
# downloads a browser: the tests drive Debian's Chromium.
for lock in "$here"/../tests/*/package-lock.json; do
    [[ -e "$lock" ]] || continue
    folder="$(dirname "$lock")"
    name="tests/$(basename "$folder")"
    stamp="$folder/node_modules/.installed-lock"
    want="$(sha256sum "$lock" | cut -d' ' -f1)"
    if [[ "$(cat "$stamp" 2>/dev/null || true)" == "$want" ]]; then
        echo "install-deps: npm test tools present ($name)"
    else
        echo "install-deps: installing npm test tools ($name)"
        (cd "$folder" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
        echo "$want" >"$stamp"
    fi
done
