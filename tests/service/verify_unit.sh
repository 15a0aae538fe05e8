#!/bin/sh
# verify_unit.sh UNIT QELHOST: runs systemd-analyze verify on a copy of the
# unit whose ExecStart names the built runner (verify needs the program to
# exist). Any finding fails, warnings included. Exit 77 (skipped) when
# systemd-analyze is not installed.
set -u
unit=$1
qelhost=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is not installed"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

grep -q '^ExecStart=/usr/bin/qelhost ' "$unit" || { echo "$unit: no ExecStart=/usr/bin/qelhost line"; exit 1; }
sed "s|^ExecStart=/usr/bin/qelhost |ExecStart=$qelhost |" "$unit" >"$tmp/qelhost.service"
out=$(systemd-analyze verify "$tmp/qelhost.service" 2>&1)
rc=$?
if [ $rc -ne 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify (exit $rc):"
  echo "$out"
  exit 1
fi

# The check must be able to fail: a misspelt key is reported.
sed 's|^Type=notify$|Typ=notify|' "$tmp/qelhost.service" >"$tmp/broken.service"
if [ -z "$(systemd-analyze verify "$tmp/broken.service" 2>&1)" ]; then
  echo "systemd-analyze verify did not report a misspelt key; it checks nothing here"
  exit 1
fi
echo "ok: $unit"
