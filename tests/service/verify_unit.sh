#!/bin/sh
# verify_unit.sh TEMPLATE QELHOST: runs systemd-analyze verify on the unit
# made from its template, with its drop-ins. Any finding fails, warnings
# included.
. "$(dirname "$0")/unit_from_template.sh"

# The manual pages come with the package (lintian checks them there).
out=$(systemd-analyze verify --man=no "$tmp/qelhost.service" 2>&1)
rc=$?
if [ $rc -ne 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify (exit $rc):"
  echo "$out"
  exit 1
fi

# The check must be able to fail: a misspelt key, in the unit or in a
# drop-in, is reported.
sed 's|^Type=notify$|Typ=notify|' "$tmp/qelhost.service" >"$tmp/broken.service"
if [ -z "$(systemd-analyze verify --man=no "$tmp/broken.service" 2>&1)" ]; then
  echo "systemd-analyze verify did not report a misspelt key; it checks nothing here"
  exit 1
fi
mkdir "$tmp/broken.service.d"
sed 's|^PrivateNetwork=|PrivateNetwrk=|' "$tmp/qelhost.service.d/network.conf" >"$tmp/broken.service.d/network.conf"
cp "$tmp/qelhost.service" "$tmp/broken.service"
if [ -z "$(systemd-analyze verify --man=no "$tmp/broken.service" 2>&1)" ]; then
  echo "systemd-analyze verify did not read the drop-ins beside the unit"
  exit 1
fi
echo "ok: $unit"
