#!/bin/sh
# unit_security.sh TEMPLATE QELHOST: the unit made from its template, with
# its drop-ins, rates at most 2.0 in systemd-analyze security (offline: the
# unit file as written, whatever runs on this machine).
. "$(dirname "$0")/unit_from_template.sh"

# The threshold is on the tool's scale of 0 to 100: 20 is 2.0.
out=$(systemd-analyze security --offline=yes --threshold=20 "$tmp/qelhost.service" 2>&1)
rc=$?
echo "$out" | grep -E '✗|Overall'
if [ $rc -ne 0 ]; then
  echo "systemd-analyze security (exit $rc): over 2.0"
  exit 1
fi
# Without the network drop-in the unit is less restricted: if the score
# stayed the same, the drop-in was not read and the figure above means little.
rm -r "$tmp/qelhost.service.d"
without=$(systemd-analyze security --offline=yes "$tmp/qelhost.service" 2>&1 | grep Overall)
if [ "$without" = "$(echo "$out" | grep Overall)" ]; then
  echo "the same score without the drop-ins: $without"
  exit 1
fi
