#!/usr/bin/env bash
# Builds the Release configuration and runs every benchmark; exits non-zero when
# any benchmark misses its bar. Pass benchmark names to run only those.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$MV_ROOT/scripts/install-deps.sh"
mv_build release
cd "$MV_ROOT/build/release/bench"
status=0
benches=("$@")
if ((${#benches[@]} == 0)); then
    mapfile -t benches < <(find . -maxdepth 1 -type f -executable -printf '%f\n' | sort)
fi
for b in "${benches[@]}"; do
    echo "== $b"
    "./$b" || { echo "!! $b missed its bar"; status=1; }
done
exit $status
