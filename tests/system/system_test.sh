#!/usr/bin/env bash
# system_test.sh PACKAGES_DIR: the Debian packages in PACKAGES_DIR under a
# real systemd. A Debian bookworm tree (debootstrap, from the first Debian
# mirror in this machine's apt sources) is made once and kept in
# QEL_SYSTEM_TEST_CACHE (default /var/cache/qelhost-system-test); each run
# boots an overlay of it in systemd-nspawn, so the kept tree stays as made.
# In the container: install with apt, the service ready, a swipe from the
# simulator stored, reload, an upgrade, removal and purge. Needs root; the
# container is stopped and its overlay removed however the run ends.
set -euo pipefail

pkgdir=$(realpath "${1:?usage: system_test.sh PACKAGES_DIR}")
cache=${QEL_SYSTEM_TEST_CACHE:-/var/cache/qelhost-system-test}
arch=$(dpkg --print-architecture)
started=$SECONDS

say() { printf 'test-system: %s\n' "$*"; }
fail() {
  printf 'test-system: FAILED: %s\n' "$*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, mounts, systemd-nspawn)"

newest() { find "$pkgdir" -maxdepth 1 -name "$1_*_${arch}.deb" | sort -V | tail -n 1; }
deb=$(newest doortavo)
sim_deb=$(newest doortavo-sim)
[ -n "$deb" ] && [ -n "$sim_deb" ] || fail "no doortavo and doortavo-sim packages for $arch in $pkgdir (make deb)"
version=$(dpkg-deb -f "$deb" Version)

# --- The kept tree -----------------------------------------------------------
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
  grep -v -- '-security' | head -n 1 || true)
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $2 !~ /\[/ && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
fi
[ -n "$mirror" ] || fail "no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d/*.sources"
# The packages' run-time dependencies are put in the tree too, so that a run
# installs without the network; a dependency added later is fetched by apt.
runtime=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/^[[:space:]]*//' -e 's/[[:space:](|].*//' |
  grep -v -e '^$' -e '^doortavo' | sort -u | tr '\n' ',')
include="systemd,systemd-sysv,dbus,${runtime%,}"
key=$(printf '%s %s %s' "$mirror" "$arch" "$include" | sha256sum | cut -c1-12)
base="$cache/bookworm-$arch-$key"
mkdir -p "$cache"
# Runs share the lock while they use a tree; making one (and dropping the
# trees of earlier dependency lists) takes it alone.
exec 9>"$cache/lock"
flock -s 9
if [ ! -e "$base/.complete" ]; then
  flock -u 9
  flock -x 9
fi
if [ ! -e "$base/.complete" ]; then
  say "making the bookworm tree in $base (debootstrap from $mirror; once)"
  t0=$SECONDS
  find "$cache" -maxdepth 1 -name "bookworm-$arch-*" -exec rm -rf {} +
  debootstrap --variant=minbase --include="$include" bookworm "$base.new" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache/debootstrap.log" >&2; fail "debootstrap (log: $cache/debootstrap.log)"; }
  # A machine of its own at each boot, and no getty on the console.
  : >"$base.new/etc/machine-id"
  rm -f "$base.new/etc/systemd/system/getty.target.wants/"* 2>/dev/null || true
  echo qelhost-test >"$base.new/etc/hostname"
  touch "$base.new/.complete"
  mv "$base.new" "$base"
  say "tree made in $((SECONDS - t0)) s"
fi
flock -s 9

# --- One run: an overlay of the tree, booted ----------------------------------
run=$(mktemp -d "$cache/run.XXXXXX")
root="$run/root"
mkdir -p "$run/upper" "$run/work" "$root"
nspawn_pid=""
cleanup() {
  local rc=$?
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks nspawn for an orderly shutdown of the container.
    kill -TERM "$nspawn_pid"
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  mountpoint -q "$root" && umount "$root"
  rm -rf "$run"
  say "done in $((SECONDS - started)) s"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$root"
mkdir -p "$root/root/packages"
cp "$pkgdir"/*.deb "$root/root/packages/"

machine="qelhost-test-$$"
systemd-nspawn --quiet --boot --register=no --keep-unit --console=passive --machine="$machine" \
  --directory="$root" </dev/null >"$run/nspawn.log" 2>&1 &
nspawn_pid=$!

# The container's init: nspawn's child (the leader of its PID namespace).
leader=""
for _ in $(seq 150); do
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$run/nspawn.log" >&2; fail "systemd-nspawn ended"; }
  for child in $(pgrep -P "$nspawn_pid" || true); do
    if [ "$(readlink "/proc/$child/root")" = "$root" ] || [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then
      leader=$child
    fi
  done
  [ -n "$leader" ] && break
  sleep 0.2
done
[ -n "$leader" ] || fail "no init in the container"

# in_container COMMAND...: runs a shell command line inside the container.
in_container() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 /bin/sh -c "$*" </dev/null
}
# wait_for SECONDS WHAT COMMAND...: until the command succeeds in the container.
wait_for() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until in_container "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
journal() { in_container "journalctl --no-pager -n 60 -u qelhost -u doortavo-sim" || true; }

state=""
for _ in $(seq 300); do
  state=$(in_container "systemctl is-system-running" 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.2
done
case "$state" in running | degraded) ;; *) fail "the container did not boot (state: ${state:-none})" ;; esac
say "container booted in $((SECONDS - started)) s ($state)"

main_pid() { in_container "systemctl show -P MainPID qelhost"; }
expect_active() {
  local s
  s=$(in_container "systemctl is-active qelhost" || true)
  [ "$s" = active ] || { journal; fail "$1: qelhost is $s"; }
}

# --- Install ---------------------------------------------------------------------
in_container "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /root/packages/$(basename "$deb")" \
  >"$run/install.log" 2>&1 ||
  in_container "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /root/packages/$(basename "$deb")" \
    >>"$run/install.log" 2>&1 || { cat "$run/install.log" >&2; fail "apt-get install $(basename "$deb")"; }
in_container "id -nG qelhost" | grep -qw dialout || fail "no system user qelhost in dialout"
[ "$(in_container "systemctl is-enabled qelhost")" = enabled ] || fail "qelhost is not enabled"
in_container "test -d /var/lib/qelhost" || fail "no /var/lib/qelhost"
# The example configuration names an adapter that is not there: the service
# starts all the same and keeps trying that port.
wait_for 30 "qelhost active" "systemctl is-active qelhost" || { journal; fail "qelhost not active after install"; }
say "installed $version: user, folders, service enabled and active"

# --- A swipe from the simulator ------------------------------------------------
in_container "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /root/packages/$(basename "$sim_deb")" \
  >>"$run/install.log" 2>&1 || { cat "$run/install.log" >&2; fail "apt-get install $(basename "$sim_deb")"; }
# The simulator runs as the service's user, so that the pty it makes is the
# runner's to open; its link and socket are in a runtime folder of its own.
in_container "systemd-run --unit=doortavo-sim -p User=qelhost -p Group=qelhost -p RuntimeDirectory=doortavo-sim \
  /usr/bin/doortavo-sim --address 5 --link /run/doortavo-sim/ttyDOOR --control /run/doortavo-sim/sim.sock" >/dev/null
wait_for 20 "simulator socket" "test -S /run/doortavo-sim/sim.sock" || { journal; fail "the simulator did not start"; }
in_container "cat >/etc/qelhost/qelhost.json <<'JSON'
{
  \"data_dir\": \"/var/lib/qelhost\",
  \"plugins\": [\"doortavo.so\"],
  \"control_socket\": \"/run/qelhost/qelhost.sock\",
  \"poll_interval_ms\": 200,
  \"reply_timeout_ms\": 500,
  \"ports\": [
    {\"device\": \"/run/doortavo-sim/ttyDOOR\",
     \"devices\": [{\"type\": \"doortavo\", \"data_id\": 17,
                  \"settings\": {\"appSetting\": {\"doorId\": 5, \"diId\": 1}}}]}
  ],
  \"digital_inputs\": {\"0\": 0}
}
JSON"
# A pseudo-terminal is no serial adapter: the test lets the service open
# one, in a drop-in of its own.
in_container "mkdir -p /etc/systemd/system/qelhost.service.d && printf '[Service]\nDeviceAllow=char-pts rw\n' \
  >/etc/systemd/system/qelhost.service.d/test-pty.conf && systemctl daemon-reload && systemctl restart qelhost"
expect_active "after the restart on the simulator"
in_container "qelhost sim --control /run/doortavo-sim/sim.sock swipe 0 1234567 14:07" >/dev/null ||
  fail "the simulator refused the swipe"
events="qelhost events --db /var/lib/qelhost/QelDevice.db --format csv"
wait_for 30 "the swipe stored" "$events | grep -q 1234567" || { journal; fail "the swipe was not stored"; }
say "a swipe from the simulator stored"

# --- Reload -------------------------------------------------------------------------
# systemctl returns once the signal is sent; the runner may then report
# RELOADING=1 until it has applied the configuration (READY=1).
pid=$(main_pid)
in_container "systemctl reload qelhost" || { journal; fail "systemctl reload"; }
wait_for 30 "active after reload" '[ "$(systemctl is-active qelhost)" = active ]' || { journal; fail "after reload: qelhost is $(in_container "systemctl is-active qelhost" || true)"; }
[ "$(main_pid)" = "$pid" ] || { journal; fail "reload restarted the runner (main PID $pid, now $(main_pid))"; }
in_container "qelhost sim --control /run/doortavo-sim/sim.sock swipe 0 7654321 14:08" >/dev/null ||
  fail "the simulator refused the second swipe"
wait_for 30 "the swipe after reload stored" "$events | grep -q 7654321" || { journal; fail "no swipe stored after reload"; }
say "reload: still active, same main PID, the door still read out"

# --- The network drop-in, replaced as an uplink would ------------------------------
net=/etc/systemd/system/qelhost.service.d/network.conf
in_container "printf '[Service]\nRestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\nIPAddressDeny=any\nIPAddressAllow=127.0.0.1\n' \
  >$net && systemctl daemon-reload"
[ "$(in_container "systemctl show -P PrivateNetwork qelhost")" = no ] || fail "a network.conf in /etc did not lift PrivateNetwork"
in_container "systemctl show -P RestrictAddressFamilies qelhost" | grep -q AF_INET ||
  fail "a network.conf in /etc did not replace RestrictAddressFamilies"
in_container "rm $net && systemctl daemon-reload"
[ "$(in_container "systemctl show -P PrivateNetwork qelhost")" = yes ] || fail "the shipped network.conf is not in force"
say "network drop-in: replaced by one of the same name in /etc"

# The simulator's package is tied to this version; the rest needs no line.
in_container "systemctl stop doortavo-sim && DEBIAN_FRONTEND=noninteractive apt-get remove -y -q doortavo-sim" \
  >>"$run/install.log" 2>&1 || { cat "$run/install.log" >&2; fail "apt-get remove doortavo-sim"; }

# --- Upgrade ------------------------------------------------------------------------
# The same package under a higher version, as an upgrade would bring it.
newer="$version+systemtest1"
repack="$run/repack"
dpkg-deb -R "$deb" "$repack"
sed -i "s/^Version: .*/Version: $newer/" "$repack/DEBIAN/control"
dpkg-deb -b --root-owner-group "$repack" "$root/root/packages/doortavo_${newer}_${arch}.deb" >/dev/null
pid=$(main_pid)
in_container "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /root/packages/doortavo_${newer}_${arch}.deb" \
  >>"$run/install.log" 2>&1 || { cat "$run/install.log" >&2; fail "upgrade to $newer"; }
[ "$(in_container "dpkg-query -W -f='\${Version}' doortavo")" = "$newer" ] || fail "upgrade: version is not $newer"
wait_for 30 "active after upgrade" "systemctl is-active qelhost" || { journal; fail "qelhost not active after the upgrade"; }
[ "$(main_pid)" != "$pid" ] || fail "the upgrade did not restart the runner (main PID still $pid)"
in_container "$events | grep -q 1234567" || fail "the upgrade lost the stored swipe"
grep -q '"poll_interval_ms": 200' <(in_container "cat /etc/qelhost/qelhost.json") || fail "the upgrade replaced the changed configuration"
say "upgrade to $newer: restarted, database and configuration kept"

# --- Removal and purge ---------------------------------------------------------
in_container "DEBIAN_FRONTEND=noninteractive apt-get remove -y -q doortavo" >>"$run/install.log" 2>&1 ||
  { cat "$run/install.log" >&2; fail "apt-get remove"; }
s=$(in_container "systemctl is-active qelhost" || true)
[ "$s" = inactive ] || fail "after removal qelhost is $s"
in_container "pgrep -x qelhost" >/dev/null && fail "a qelhost process is still running after removal"
in_container "test -e /usr/bin/qelhost" && fail "/usr/bin/qelhost is still there after removal"
in_container "test -e /etc/qelhost/qelhost.json" || fail "removal (not purge) took the configuration"
say "removal: service stopped, configuration kept"
in_container "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q doortavo" >>"$run/install.log" 2>&1 ||
  { cat "$run/install.log" >&2; fail "apt-get purge"; }
in_container "test -e /etc/qelhost/qelhost.json" && fail "purge left /etc/qelhost/qelhost.json"
in_container "test -e /var/lib/qelhost/QelDevice.db" || fail "purge took the event database"
say "purge: configuration gone, event database kept"
echo "test-system: 7 passed, 0 failed"
