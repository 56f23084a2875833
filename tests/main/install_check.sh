#!/usr/bin/env bash
# `cmake --install` of the build tree into a scratch prefix: the program, its
# desktop entry (valid, and the handler of tevrin: links once the desktop's cache
# is read) and its icon land where a Linux desktop looks for them.
#   install_check.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ -x "$prefix/bin/moskeldemo" ]] || fail "no executable bin/moskeldemo"
entry="$prefix/share/applications/moskeldemo.desktop"
[[ -f "$entry" ]] || fail "no desktop entry"
grep -qx 'MimeType=x-scheme-handler/tevrin;' "$entry" || fail "the entry handles no tevrin: links"
grep -qx 'Exec=moskeldemo %u' "$entry" || fail "the entry does not pass the link on"
desktop-file-validate "$entry" || fail "the entry is not valid"
[[ -f "$prefix/share/icons/hicolor/32x32/apps/moskeldemo.png" ]] || fail "no icon"
file "$prefix/share/icons/hicolor/32x32/apps/moskeldemo.png" | grep -q 'PNG image data, 32 x 32' ||
    fail "the icon is not a 32 x 32 PNG"

handler=$(XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share" XDG_CONFIG_HOME="$prefix/config" \
    xdg-mime query default x-scheme-handler/tevrin)
[[ "$handler" == "moskeldemo.desktop" ]] || fail "the desktop names '$handler' as the tevrin: handler"
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
