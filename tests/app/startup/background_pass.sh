#!/usr/bin/env bash
# The built program's headless background pass, as the systemd user timer starts it:
# no display, a temporary home, a private session bus that offers no services. A
# due schedule rule sends the library's photos to a local folder: the copies match
# by b3sum, the rule's lastRunAt is in the preference file, and the pass says so on
# stderr. A bad --background-pass is a usage error (status 2); a pass that breaks
# ends with status 1.
# Usage: background_pass.sh PROGRAM PREFERENCE_PROBE
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/program_lib.sh"

program=$1 probe=$2
mv_program_test
unset MURNAVELLE_LOG_STDERR DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM # the pass needs none of them

fail() {
    echo "background_pass: $*" >&2
    for f in "$MV_TMP"/*.err; do
        [[ -f "$f" ]] || continue
        echo "----- $(basename "$f")" >&2
        cat "$f" >&2
    done
    exit 1
}

# Runs the program with the arguments given in a process group of its own, on the
# bare bus, behind the command in `wrap` if any; sets rc to its status.
wrap=()
pass_ended() { ! mv_alive "$MV_GROUP"; }
run_pass() {
    local name=$1
    shift
    mv_group_start "$MV_TMP/$name.out" "$MV_TMP/$name.err" \
        "${wrap[@]}" dbus-run-session --config-file="$MV_TMP/bare-bus.conf" -- "$program" "$@"
    # A bound for a hung pass, not a measure of speed.
    mv_wait_for 120 pass_ended || fail "$name: the pass did not end within 120 s"
    rc=0
    wait "$MV_GROUP" || rc=$?
    mv_group_finish || fail "$name: its processes outlived it"
}

# Bad requests: the usage, status 2, nothing started.
for bad in --background-pass=sometimes --background-pass --background-passes=any; do
    rc=0
    "$program" "$bad" >"$MV_TMP/bad.out" 2>"$MV_TMP/bad.err" || rc=$?
    ((rc == 2)) || fail "$bad: status $rc, expected 2"
    grep -q '^usage: murnavelle \[--background-pass=any|unmetered\]' "$MV_TMP/bad.err" || fail "$bad: no usage"
    grep -q 'App started' "$MV_TMP/bad.err" && fail "$bad: App was loaded"
done

# Photos, a destination folder, and the stores: one local folder, one due rule.
archive="$MV_TMP/Archive"
mkdir -p "$archive" "$MV_TMP/Pictures/2024"
vips black "$MV_TMP/Pictures/2024/IMG_0001.jpg" 64 48
vips black "$MV_TMP/Pictures/2024/IMG_0002.jpg" 32 24
conf="$XDG_CONFIG_HOME/Murnavelle/murnavelle.conf"
"$probe" write-list "$conf" targets_v1 \
    "{\"id\":\"t1\",\"name\":\"Archive\",\"kind\":\"localFolder\",\"basePath\":\"$archive\",\"wifiPhotoQuality\":\"original\"}"
"$probe" write-list "$conf" auto_rules_v1 \
    '{"id":"r1","targetId":"t1","enabled":true,"trigger":"schedule","interval":"daily","requiresWifi":false}'

run_pass first --background-pass=any
((rc == 0)) || fail "the pass ended with status $rc"
grep -q '\[INFO\] bg: sending 2 new item(s) to Archive' "$MV_TMP/first.err" || fail "no line on what was sent"
grep -q '\[INFO\] bg: background pass finished, 1 job(s) run' "$MV_TMP/first.err" || fail "no closing line"
for photo in "$MV_TMP"/Pictures/2024/*.jpg; do
    copy=$(find "$archive" -type f -name "$(basename "$photo")")
    [[ -n "$copy" ]] || fail "$(basename "$photo") was not sent"
    sent=$(mv_b3sum "$photo") || fail "no digest of $(basename "$photo")"
    landed=$(mv_b3sum "$copy") || fail "no digest of the copy of $(basename "$photo")"
    [[ "$sent" == "$landed" ]] || fail "$(basename "$photo") differs"
done
"$probe" read "$conf" auto_rules_v1 >"$MV_TMP/rules.json"
grep -qE '\\"lastRunAt\\":\\"[0-9]{4}-' "$MV_TMP/rules.json" || fail "no lastRunAt stored: $(cat "$MV_TMP/rules.json")"

# Run again at once: nothing is due.
run_pass again --background-pass=unmetered
((rc == 0)) || fail "the second pass ended with status $rc"
grep -q '\[DEBUG\] bg: no schedule rules are due' "$MV_TMP/again.err" || fail "the rule ran again"

# No network at all, in a namespace with no interface up: the due rule is not tried,
# nothing is sent and its lastRunAt stays unset, so the next pass tries it.
if unshare --net true 2>/dev/null; then
    "$probe" write-list "$conf" auto_rules_v1 \
        '{"id":"r1","targetId":"t1","enabled":true,"trigger":"schedule","interval":"daily","requiresWifi":false}'
    vips black "$MV_TMP/Pictures/2024/IMG_0003.jpg" 16 12
    wrap=(unshare --net --)
    run_pass offline --background-pass=any
    wrap=()
    ((rc == 0)) || fail "the offline pass ended with status $rc"
    grep -q '\[INFO\] bg: no network; nothing sent' "$MV_TMP/offline.err" || fail "the offline pass did not say so"
    [[ -z "$(find "$archive" -name IMG_0003.jpg)" ]] || fail "the offline pass sent a photo"
    "$probe" read "$conf" auto_rules_v1 >"$MV_TMP/rules.json"
    grep -q 'lastRunAt' "$MV_TMP/rules.json" && fail "the offline pass marked its rule: $(cat "$MV_TMP/rules.json")"
else
    echo "background_pass: the offline pass not tried: no network namespace can be made here (needs root)"
fi

# The data folder is a plain file: the database cannot open, the pass fails.
rm -rf "$XDG_DATA_HOME/Murnavelle"
mkdir -p "$XDG_DATA_HOME"
touch "$XDG_DATA_HOME/Murnavelle"
"$probe" write-list "$conf" auto_rules_v1 \
    '{"id":"r1","targetId":"t1","enabled":true,"trigger":"schedule","interval":"daily","requiresWifi":false}'
run_pass broken --background-pass=any
((rc == 1)) || fail "a broken pass ended with status $rc, expected 1"
grep -q '\[ERROR\] bg: background task threw: ' "$MV_TMP/broken.err" || fail "the error was not logged"

echo "background_pass: ok"
