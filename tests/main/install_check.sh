#!/usr/bin/env bash
# `cmake --install` of the build tree into a scratch prefix: the program, its
# desktop entry (valid, naming the installed program by its absolute path, and
# the handler of tevrin: links once the desktop's cache is read) and its icon
# land where a Linux desktop looks for them; `xdg-open 'tevrin:…'` hands the
# link to a running instance although the prefix's bin folder is not on PATH.
#   install_check.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
agent_pid=""
cleanup() {
    if [[ -n "$agent_pid" ]]; then
        kill -KILL "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

program="$prefix/bin/moskeldemo"
[[ -x "$program" ]] || fail "no executable bin/moskeldemo"
entry="$prefix/share/applications/moskeldemo.desktop"
[[ -f "$entry" ]] || fail "no desktop entry"
grep -qx 'MimeType=x-scheme-handler/tevrin;' "$entry" || fail "the entry handles no tevrin: links"
grep -qx "Exec=$program %u" "$entry" ||
    fail "the entry does not run $program with the link: $(grep '^Exec=' "$entry")"
desktop-file-validate "$entry" || fail "the entry is not valid"
[[ -f "$prefix/share/icons/hicolor/32x32/apps/moskeldemo.png" ]] || fail "no icon"
file "$prefix/share/icons/hicolor/32x32/apps/moskeldemo.png" | grep -q 'PNG image data, 32 x 32' ||
    fail "the icon is not a 32 x 32 PNG"

desktop=(XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share" XDG_CONFIG_HOME="$scratch/config")
handler=$(env "${desktop[@]}" xdg-mime query default x-scheme-handler/tevrin)
[[ "$handler" == "moskeldemo.desktop" ]] || fail "the desktop names '$handler' as the tevrin: handler"

# A prefix the Exec line has to quote: the entry stays valid and its one
# argument before the link is the program's path.
odd="$scratch/odd \$prefix"
cmake --install "$build" --prefix "$odd" >/dev/null
odd_entry="$odd/share/applications/moskeldemo.desktop"
desktop-file-validate "$odd_entry" || fail "the entry under '$odd' is not valid"
grep -qxF "Exec=\"$scratch/odd \\\\\$prefix/bin/moskeldemo\" %u" "$odd_entry" ||
    fail "the entry under '$odd' does not quote the program: $(grep '^Exec=' "$odd_entry")"

# The installed program running as the first instance, in a private
# environment (its own data, run-time folder and single-instance name; no
# display, no proxy, updates from a closed port), then a link opened the way
# the desktop opens it, with a PATH that holds only the system's folders.
mkdir -m 0700 "$scratch/run"
private=(TEVRIN_LOCAL_APP_DATA="$scratch/local" TEVRIN_COMMON_APP_DATA="$scratch/common"
    TEVRIN_REGISTRY_FILE="$scratch/no-registry" XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch"
    TEVRIN_UPDATE_LOCATIONS="//127.0.0.1:9/moskel //127.0.0.1:9/moskel")
env -u DISPLAY -u WAYLAND_DISPLAY -u http_proxy -u https_proxy "${private[@]}" \
    "$program" >"$scratch/agent.out" 2>&1 </dev/null &
agent_pid=$!
for _ in $(seq 300); do
    grep -q '^Settings page:' "$scratch/agent.out" && break
    kill -0 "$agent_pid" 2>/dev/null || fail "the installed program ended: $(cat "$scratch/agent.out")"
    sleep 0.1
done
grep -q '^Settings page:' "$scratch/agent.out" || fail "the installed program does not listen"

link="tevrin:$(printf '/api/2/status.json' | base64 -w0)"
# xdg-open's generic handler looks for scheme handlers only with a display
# named; the hand-off itself needs none.
status=0
env -i PATH=/usr/bin:/bin DISPLAY=:9999 "${desktop[@]}" "${private[@]}" \
    timeout 30 xdg-open "$link" >"$scratch/open.out" 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "xdg-open '$link' ended with $status: $(cat "$scratch/open.out")"
kill -0 "$agent_pid" 2>/dev/null || fail "the first instance ended: $(cat "$scratch/agent.out")"

echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
