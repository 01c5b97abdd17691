#!/usr/bin/env bash
# Installs the build into a temporary /usr-like prefix and runs the installed program
# as a user would: by its name, through a symlink on PATH, from another folder,
# offscreen on a temporary home. It must reach "ready" with both modules loaded from
# its own private folder, and nothing installed may name the build tree. Then copies
# of the install with a module cut short or removed: each starts, stays up and says
# which module is not loaded and why.
# Usage: program_install.sh BUILD_DIR PRIVATE_LIBDIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/program_lib.sh"

build=$(cd "$1" && pwd -P)
private=$2 # <libdir>/murnavelle, below the prefix
mv_program_test
elsewhere="$MV_TMP/elsewhere"
mkdir -p "$elsewhere" "$MV_TMP/path"

fail() {
    echo "program_install: $*" >&2
    if [[ -n "${log:-}" && -f "$log" ]]; then
        echo "----- program's stderr" >&2
        cat "$log" >&2
    fi
    exit 1
}

# Never the real /usr: the prefix is named on the command line, inside the test's folder.
prefix="$MV_TMP/install/usr"
cmake --install "$build" --prefix "$prefix" >"$MV_TMP/install.log" 2>&1 || {
    cat "$MV_TMP/install.log" >&2
    fail "cmake --install failed"
}
[[ -x "$prefix/bin/murnavelle" ]] || fail "no program in $prefix/bin"
for module in libmurnavelle-app.so libmurnavelle-devices.so libmurnavelle-media.so libmurnavelle-engine.so; do
    [[ -f "$prefix/$private/$module" ]] || fail "$module is not in the private folder $private"
done
# The project's own libraries are private: none in the public library folder.
public=$(dirname "$private")
shopt -s nullglob
leaked=("$prefix/$public"/libmv_*.so "$prefix/$public"/libmurnavelle*.so)
shopt -u nullglob
((${#leaked[@]} == 0)) || fail "private libraries in the public library folder: ${leaked[*]}"

# The desktop's menu entry, the AppStream metainfo and the icon at the usual sizes,
# as the desktop's own tools read them.
desktop="$prefix/share/applications/murnavelle.desktop"
metainfo="$prefix/share/metainfo/org.murnavelle.Murnavelle.metainfo.xml"
[[ -f "$desktop" ]] || fail "no desktop entry installed"
[[ -f "$metainfo" ]] || fail "no AppStream metainfo installed"
desktop-file-validate "$desktop" || fail "desktop-file-validate refused $desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refused $metainfo"
grep -qx 'Exec=murnavelle' "$desktop" || fail "the desktop entry does not start murnavelle"
grep -qx 'Icon=murnavelle' "$desktop" || fail "the desktop entry does not name the icon"
grep -qx 'StartupWMClass=Murnavelle' "$desktop" || fail "the desktop entry has no StartupWMClass"
for size in 16 24 32 48 64 128 256 512; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/murnavelle.png"
    [[ -f "$icon" ]] || fail "no ${size}px icon"
    # The PNG's own header: width and height, big-endian, at bytes 16 and 20.
    read -r width height < <(od -An -tu1 -j16 -N8 "$icon" |
        awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
    [[ "$width $height" == "$size $size" ]] || fail "the ${size}px icon is ${width}x$height"
done
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/murnavelle.svg" || fail "no scalable icon"

# Nothing installed names the build tree (a path compiled in, an RPATH).
if named=$(grep -rlF -- "$build" "$prefix"); then
    fail "installed files name the build tree $build: $named"
fi

# How long a start-up may take before the test gives up on it: a bound for a hang.
settle_limit=180

server_off() {
    mkdir -p "$XDG_CONFIG_HOME/Murnavelle"
    printf '[General]\nmurnavelle.app_settings_v1="{\\"serverEnabled\\":false}"\n' \
        >"$XDG_CONFIG_HOME/Murnavelle/murnavelle.conf"
}

# The program's own process in group $1 (the group's leader is the session bus).
program_pid() {
    ps -e -o pid=,pgid=,comm= | awk -v g="$1" '$2 == g && $3 == "murnavelle" { print $1; exit }'
}

# Starts the install under prefix $1 by the name "murnavelle", found through a
# symlink on PATH, from another folder, on a fresh home; its stderr goes to $log.
start_installed() {
    local root=$1 name=$2
    rm -rf "$MV_TMP/home" "$MV_TMP/run" "$MV_TMP/path"
    mkdir -p "$MV_TMP/path"
    mv_program_env "$MV_TMP"
    server_off
    ln -s "$root/bin/murnavelle" "$MV_TMP/path/murnavelle"
    log="$MV_TMP/$name.log"
    cd "$elsewhere"
    PATH="$MV_TMP/path:$PATH" mv_group_start "$MV_TMP/$name.out" "$log" \
        dbus-run-session --config-file="$MV_TMP/bare-bus.conf" -- murnavelle
    cd - >/dev/null
}

# Where the last of the segments that the loader maps from file $1 ends.
loaded_end() {
    local end=0 type offset vaddr paddr filesz rest
    while read -r type offset vaddr paddr filesz rest; do
        [[ $type == LOAD ]] && ((offset + filesz > end)) && end=$((offset + filesz))
    done < <(readelf -lW "$1")
    ((end > 0)) || fail "no loadable segment in $1"
    echo "$end"
}

# $1 with the characters an extended expression gives a meaning to escaped.
re_quote() {
    sed 's/[][\.^$*+?(){}|]/\\&/g' <<<"$1"
}

media_in='Murnavelle: media module in: '
devices_in='Murnavelle host: device module in after [0-9]+ ms \('
ready='app: (Murnavelle ready|start-up stopped)'

# --- the install as it is --------------------------------------------------------
start_installed "$prefix" whole
[[ -n "$MV_GROUP" ]] || fail "the program did not start"
mv_wait_line "$log" "$ready" "$settle_limit" "$MV_GROUP" || fail "the installed program did not settle"
grep -q 'app: start-up stopped' "$log" && fail "the installed program's start-up stopped"
mv_wait_line "$log" "$media_in" "$settle_limit" "$MV_GROUP" || fail "the media module was not loaded"
mv_wait_line "$log" "$devices_in" "$settle_limit" "$MV_GROUP" || fail "the device module was not loaded"
grep -qF "$media_in$prefix/$private/libmurnavelle-media.so" "$log" ||
    fail "the media module was not loaded from the install's private folder"
grep -qE "${devices_in}$(re_quote "$prefix/$private/libmurnavelle-devices.so")\)" "$log" ||
    fail "the device module was not loaded from the install's private folder"
grep -q '\[ERROR\] modules: ' "$log" && fail "a module was reported missing from the whole install"
# Every file the program has mapped comes from the install or the system.
pid=$(program_pid "$MV_GROUP")
[[ -n "$pid" ]] || fail "the program is not running"
if from_build=$(grep -F -- "$build/" "/proc/$pid/maps"); then
    fail "the installed program mapped files of the build tree: $from_build"
fi
mv_group_finish || fail "the program's processes outlived the test"

# --- damaged copies ---------------------------------------------------------------
# Each case: the module, what is done to it, and what the log must say of it.
cases=(
    "libmurnavelle-media.so cut media"
    "libmurnavelle-media.so remove media"
    "libmurnavelle-devices.so cut devices"
    "libmurnavelle-devices.so remove devices"
)
for case in "${cases[@]}"; do
    read -r module damage which <<<"$case"
    copy="$MV_TMP/copy/usr"
    rm -rf "$MV_TMP/copy"
    mkdir -p "$MV_TMP/copy"
    cp -a "$prefix" "$copy"
    file="$copy/$private/$module"
    case $damage in
    cut)
        # Halfway into what the loader maps (most of the file is debug information,
        # which it does not): the program headers are in, the code they describe is not.
        truncate -s $(($(loaded_end "$file") / 2)) "$file"
        reason='cut short'
        ;;
    remove)
        rm "$file"
        reason='missing'
        ;;
    esac
    quoted=$(re_quote "$copy/$private/$module")
    if [[ $which == media ]]; then
        refused="the media module $quoted is not loaded.*: .*$reason"
    else
        refused="device support is not available \(cannot open $quoted: .*$reason"
    fi
    start_installed "$copy" "$module-$damage"
    [[ -n "$MV_GROUP" ]] || fail "$module $damage: the program did not start"
    mv_wait_line "$log" "$ready" "$settle_limit" "$MV_GROUP" || fail "$module $damage: the program did not settle"
    grep -q 'app: start-up stopped' "$log" && fail "$module $damage: the start-up stopped"
    mv_wait_line "$log" "$refused" "$settle_limit" "$MV_GROUP" ||
        fail "$module $damage: the program did not say the module is not loaded and why"
    # And once in App's log, which Diagnostics lists, naming the file and the reason.
    if [[ $which == media ]]; then
        shown="\[ERROR\] modules: The media module $quoted is not loaded: .*$reason"
    else
        shown="\[ERROR\] modules: Device support is not available: cannot open $quoted: .*$reason"
    fi
    mv_wait_line "$log" "$shown" "$settle_limit" "$MV_GROUP" ||
        fail "$module $damage: Diagnostics does not show why the module is not loaded"
    # The other module comes in as usual, and the program is still up after both.
    if [[ $which == media ]]; then
        mv_wait_line "$log" "$devices_in" "$settle_limit" "$MV_GROUP" || fail "$module $damage: no device module"
    else
        mv_wait_line "$log" "$media_in" "$settle_limit" "$MV_GROUP" || fail "$module $damage: no media module"
    fi
    [[ -n "$(program_pid "$MV_GROUP")" ]] || fail "$module $damage: the program did not stay up"
    (($(grep -cE "$shown" "$log") == 1)) || fail "$module $damage: Diagnostics shows the reason more than once"
    mv_group_finish || fail "$module $damage: the program's processes outlived the test"
done
echo "program_install: ok"
