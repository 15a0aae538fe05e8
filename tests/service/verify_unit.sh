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
# A crash loop must end: a refused configuration (exit 2) is not started
# again, and a loop of starts that fail at once reaches the start limit,
# whose burst of starts, each RestartSec after the last, must fit in its
# interval with room for each run (systemd's default, 5 in 10 s, never
# fits RestartSec=5).
value() { sed -n "s/^$1=//p" "$tmp/qelhost.service" | tail -n 1; }
[ "$(value RestartPreventExitStatus)" = 2 ] || { echo "$unit: no RestartPreventExitStatus=2"; exit 1; }
interval=$(value StartLimitIntervalSec)
burst=$(value StartLimitBurst)
restart=$(value RestartSec)
for n in "$interval" "$burst" "$restart"; do
  case "$n" in
    *[!0-9]* | "") echo "$unit: StartLimitIntervalSec, StartLimitBurst and RestartSec must be plain numbers"; exit 1 ;;
  esac
done
# Each run of a failing start may last up to 10 s and the loop still ends.
if [ $((burst * (restart + 10))) -ge "$interval" ]; then
  echo "$unit: a crash loop never reaches the start limit: $burst restarts of ${restart} s + 10 s do not fit in ${interval} s"
  exit 1
fi
# In [Service] systemd ignores them with a warning only.
[ "$(sed -n '/^\[Unit\]/,/^\[Service\]/p' "$tmp/qelhost.service" | grep -c '^StartLimit\(IntervalSec\|Burst\)=')" = 2 ] ||
  { echo "$unit: StartLimitIntervalSec= and StartLimitBurst= belong in [Unit]"; exit 1; }
echo "ok: $unit"
