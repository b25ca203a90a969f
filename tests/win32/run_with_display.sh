#!/bin/sh
# Runs a Windows program under Wine on a display of its own (a virtual X server), in a Wine
# prefix that only this script uses: every Wine process of that prefix, from its set-up on,
# runs inside that X server, so that the prefix's windows can be shown.
#   run_with_display.sh <wine> <prefix folder> <program.exe> [arguments...]
set -eu
wine=$1 prefix=$2
shift 2
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(dirname "$(command -v "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
# A server of the prefix left from an earlier run may have been started without a display.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" sh -c '
  "$0" wineboot --init >/dev/null 2>&1
  "$0" "$@"
  status=$?
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  exit $status' "$wine" "$@"
