# Sourced by the unit's checks with their arguments TEMPLATE QELHOST: makes
# $tmp/qelhost.service from the unit's template with ExecStart (and
# ExecReload) naming the built runner (systemd's checks need the program to exist) and
# $tmp/qelhost.service.d/ with the drop-ins shipped beside the template.
# Exit 77 (skipped) when systemd-analyze is not installed.
set -u
unit=$1
qelhost=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is not installed"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

grep -q '^ExecStart=@QEL_UNIT_BINDIR@/qelhost ' "$unit" || { echo "$unit: no ExecStart=@QEL_UNIT_BINDIR@/qelhost line"; exit 1; }
sed -e "s|^\(Exec[A-Za-z]*\)=@QEL_UNIT_BINDIR@/qelhost |\1=$qelhost |" -e 's|@QEL_UNIT_CONFDIR@|/etc/qelhost|g' \
  "$unit" >"$tmp/qelhost.service"
if grep -q '@QEL_' "$tmp/qelhost.service"; then
  echo "$unit: a placeholder is left:"
  grep '@QEL_' "$tmp/qelhost.service"
  exit 1
fi
mkdir "$tmp/qelhost.service.d"
cp "$(dirname "$unit")"/qelhost.service.d/*.conf "$tmp/qelhost.service.d/"
