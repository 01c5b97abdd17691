#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite in the
# development build, then the logic tests again under AddressSanitizer and UBSan, then
# the threading tests under ThreadSanitizer.
# Test servers are started by ctest fixtures (scripts/test-servers/).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$MV_ROOT/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen

# No include reaches up a floor (the table in the README's Layout section): checked
# before anything is built, as it takes a second and names the file and line.
echo "== floors"
python3 "$MV_ROOT/scripts/check-floors.py" || exit 1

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

# The sanitizer builds compile while the development build's tests run, at the lowest
# priority: those tests wait on servers, processes and timers more than they compute,
# and they have the processors whenever they want them. Their output is shown once the
# tests are done.
sanitizer_log="$MV_ROOT/build/sanitizer-builds.log"
tsan_log="$MV_ROOT/build/tsan-tests.log"
bench_log="$MV_ROOT/build/bench-build.log"
rm -f "$sanitizer_log" "$tsan_log" "$bench_log"
setsid nice -n 19 bash -c 'source "$1/scripts/common.sh"; mv_build asan; mv_build tsan' _ "$MV_ROOT" \
    >"$sanitizer_log" 2>&1 &
sanitizer_build=$!

# A build at the lowest priority gets next to nothing while other work keeps every
# processor busy: once nothing of ours needs the processors first, it is raised back
# to the usual priority (where this user may), so that a busy machine slows the run
# and never stalls it. The build runs in a process group of its own for this.
unnice() { # process group
    renice -n 0 -g "$1" >/dev/null 2>&1 || true
}

echo "== tests (default)"
ctest --preset default -j "$MV_JOBS" || status=1

echo "== build (asan, then tsan: only what their tests link), beside the tests above"
built=1
unnice "$sanitizer_build"
wait "$sanitizer_build" || built=0
cat "$sanitizer_log"

# The development build's benchmarks compile beside the sanitizer tests, at the lowest
# priority: built here so that they cannot rot, and not run.
setsid nice -n 19 cmake --build --preset default --target mv_benches -j "$MV_JOBS" >"$bench_log" 2>&1 &
bench_build=$!

if ((!built)); then
    echo "== the sanitizer builds failed: their tests are not run" >&2
    status=1
else
    # The few threading tests run beside the sanitizer's unit tests (neither uses the
    # servers); their output is shown after.
    ctest --preset tsan -j "$MV_JOBS" >"$tsan_log" 2>&1 &
    tsan_tests=$!
    echo "== tests (asan: unit)"
    ctest --preset asan -j "$MV_JOBS" || status=1
    tsan_ok=1
    wait "$tsan_tests" || tsan_ok=0
    echo "== tests (tsan)"
    cat "$tsan_log"
    ((tsan_ok)) || status=1
fi

bench_ok=1
unnice "$bench_build"
wait "$bench_build" || bench_ok=0
echo "== build (benchmarks of the development build), beside the tests above"
cat "$bench_log"
((bench_ok)) || status=1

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
