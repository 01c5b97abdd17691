#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite in the
# development build, then the logic tests again under AddressSanitizer and UBSan, then
# the threading tests under ThreadSanitizer.
# Test servers are started by ctest fixtures (scripts/test-servers/).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$MV_ROOT/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen

# What the work tree looks like before the run: each changed or untracked file with
# its content hash. The tests must leave it exactly so (build/ is ignored).
tree_state() {
    git -C "$MV_ROOT" status --porcelain=v1 --untracked-files=all --ignored=no |
        while IFS= read -r line; do
            path=${line:3}
            path=${path#*" -> "}
            if [[ -f "$MV_ROOT/$path" ]]; then
                printf '%s %s\n' "$line" "$(git -C "$MV_ROOT" hash-object -- "$path")"
            else
                printf '%s\n' "$line"
            fi
        done
}
in_git=0
git -C "$MV_ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1 && in_git=1
((in_git)) && before=$(tree_state)

status=0
echo "== build (default)"
mv_build default
echo "== tests (default)"
ctest --preset default -j "$MV_JOBS" || status=1

echo "== build (asan)"
mv_build asan
echo "== tests (asan: unit)"
ctest --preset asan -j "$MV_JOBS" || status=1

echo "== build (tsan: only what the tsan-labelled tests link)"
mv_build tsan
echo "== tests (tsan)"
ctest --preset tsan -j "$MV_JOBS" || status=1

if ((in_git)); then
    after=$(tree_state)
    if [[ "$after" != "$before" ]]; then
        echo "== the test run changed the work tree:" >&2
        diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
        status=1
    fi
else
    echo "== not a git work tree: the check for files left by tests is skipped" >&2
fi

exit $status
