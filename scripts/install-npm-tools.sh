#!/usr/bin/env bash
# Installs the test tools that come from npm: every folder under tests/ that holds a
# package-lock.json gets its node_modules from `npm ci`, pinned by that lock file.
# A folder whose lock file has not changed since its last install is left alone, so
# this is quick when everything is present. Debian's nodejs and npm are installed
# only when there is no npm at all: another Node's npm would conflict with them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mapfile -t locks < <(find "$root/tests" -name node_modules -prune -o -name package-lock.json -print | sort)
((${#locks[@]})) || exit 0

if ! command -v npm >/dev/null; then
    echo "install-npm-tools: installing nodejs npm"
    SUDO=""
    if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

for lock in "${locks[@]}"; do
    dir=$(dirname "$lock")
    stamp="$dir/node_modules/.installed-lock"
    if cmp -s "$lock" "$stamp"; then
        continue
    fi
    echo "install-npm-tools: npm ci in ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$lock" "$stamp"
done
echo "install-npm-tools: ${#locks[@]} tool folder(s) present"
