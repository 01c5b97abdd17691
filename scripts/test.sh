#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite in the
# development build, then the logic tests again under AddressSanitizer and UBSan.
# Test servers are started by ctest fixtures (scripts/test-servers/).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$MV_ROOT/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen

status=0
echo "== build (default)"
mv_build default
echo "== tests (default)"
ctest --preset default -j "$MV_JOBS" || status=1

echo "== build (asan)"
mv_build asan
echo "== tests (asan: unit)"
ctest --preset asan -j "$MV_JOBS" || status=1

exit $status
