#!/usr/bin/env bash
# `cmake --install --strip` of the build tree BUILD into a throwaway prefix, as the README installs:
# the program (stripped of its debugging information), the desktop entry (valid, starting the
# program by name with its icon), the icon and the tray's symbolic icons where desktops look.
#   install-layout.sh BUILD
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/brivel-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "install-layout: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" --strip >/dev/null
program=$prefix/bin/brivel-host
entry=$prefix/share/applications/com.marbleway.brivel.desktop
icon=$prefix/share/icons/hicolor/scalable/apps/com.marbleway.brivel.svg
[ -x "$program" ] || fail "no program at $program"
! readelf -S "$program" | grep -Eq '\.(debug_info|symtab)\b' || fail "the program was installed unstripped"
[ -f "$entry" ] || fail "no desktop entry at $entry"
[ -f "$icon" ] || fail "no icon at $icon"
desktop-file-validate "$entry" || fail "the desktop entry is not valid"
grep -qx 'Name=Mirrova' "$entry" || fail "the entry is not named Mirrova"
grep -qx 'Exec=brivel-host' "$entry" || fail "the entry does not start brivel-host"
grep -qx 'Icon=com.marbleway.brivel' "$entry" || fail "the entry does not name the installed icon"
grep -q '<svg' "$icon" || fail "the icon is not an SVG"
# The tray's symbols as symbolic icons, filled in the colour the desktop gives them.
for state in idle live; do
  symbolic=$prefix/share/icons/hicolor/symbolic/apps/com.marbleway.brivel-$state-symbolic.svg
  [ -f "$symbolic" ] || fail "no symbolic icon at $symbolic"
  grep -q 'fill="currentColor"' "$symbolic" || fail "$symbolic does not take the desktop's colour"
done
# The installed program finds everything it needs (no build-tree paths): asked for something it
# does not know, it answers with its usage.
set +e
"$program" --no-such-option >/dev/null 2>"$prefix/usage"
status=$?
set -e
[ "$status" -eq 2 ] && grep -q '^Usage: brivel-host' "$prefix/usage" || fail "the installed program did not run ($status)"
echo "install-layout: $prefix laid out as expected"
