#!/usr/bin/env bash
# system_test.sh PACKAGES_DIR: the Debian packages in PACKAGES_DIR under a
# real systemd. A Debian bookworm tree (debootstrap, from the first Debian
# mirror in this machine's apt sources) is made once and kept in
# QEL_SYSTEM_TEST_CACHE (default /var/cache/qelhost-system-test); each run
# boots an overlay of it in systemd-nspawn, so the kept tree stays as made.
# Beside it, in an overlay of its own, the source is built with only its
# declared Build-Depends (build_deps_test.sh). In the container, with the
# simulator keeping its pty open and the service running as its own user:
# the previous version installed and reading a swipe, the upgrade to this one
# over a changed configuration, restart, a watchdog restart, reload, a
# refused reload, a refused configuration at start, a conffile changed on
# both sides, removal, purge and a fresh install. Needs root; the container
# is stopped and its overlay removed however the run ends; a failure shows
# the journal.
set -euo pipefail

pkgdir=$(realpath "${1:?usage: system_test.sh PACKAGES_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
cache=${QEL_SYSTEM_TEST_CACHE:-/var/cache/qelhost-system-test}
arch=$(dpkg --print-architecture)
started=$SECONDS

say() { printf 'test-system: %s\n' "$*"; }
fail() {
  printf 'test-system: FAILED: %s\n' "$*" >&2
  [ -z "${leader:-}" ] || journal >&2
  exit 1
}
passed=0
step_started=$SECONDS
# ok WHAT: one step passed, with the time it took.
ok() {
  passed=$((passed + 1))
  say "ok: $* ($((SECONDS - step_started)) s)"
  step_started=$SECONDS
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
build_deps_pid=""
cleanup() {
  local rc=$?
  set +e
  if [ -n "$build_deps_pid" ] && kill -0 "$build_deps_pid" 2>/dev/null; then
    # Its nspawn, which stops the build; the script then removes its overlay.
    for script in $(pgrep -P "$build_deps_pid"); do
      for child in $(pgrep -P "$script"); do kill -TERM "$child"; done
    done
    while kill -0 "$build_deps_pid" 2>/dev/null; do sleep 0.2; done
  fi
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

# --- The build from the declared Build-Depends, beside the rest --------------
# Its outcome goes to a file of its own, read when the rest is done.
(
  rc=0
  bash "$here/build_deps_test.sh" "$base" "$cache" || rc=$?
  echo "$rc" >"$run/build-deps.rc"
) >"$run/build-deps.log" 2>&1 &
build_deps_pid=$!

# --- The previous version's packages -------------------------------------------
previous_dir=$(bash "$here/previous_packages.sh" "$cache") || fail "no packages of the previous version"
prev_deb=$(find "$previous_dir" -maxdepth 1 -name "doortavo_*_${arch}.deb" | head -n 1)
prev_sim_deb=$(find "$previous_dir" -maxdepth 1 -name "doortavo-sim_*_${arch}.deb" | head -n 1)
previous=$(dpkg-deb -f "$prev_deb" Version)
dpkg --compare-versions "$previous" lt "$version" || fail "the previous version $previous is not below $version"

mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$root"
mkdir -p "$root/root/packages" "$root/root/previous"
cp "$deb" "$sim_deb" "$root/root/packages/"
cp "$prev_deb" "$prev_sim_deb" "$root/root/previous/"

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
  local deadline=$((SECONDS + $1))
  shift 2
  until in_container "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
journal() { in_container "journalctl --no-pager -n 80 -u qelhost -u doortavo-sim" || true; }

state=""
for _ in $(seq 300); do
  state=$(in_container "systemctl is-system-running" 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.2
done
case "$state" in running | degraded) ;; *) fail "the container did not boot (state: ${state:-none})" ;; esac
ok "container booted ($state)"

# --- Helpers in the container --------------------------------------------------
main_pid() { in_container "systemctl show -P MainPID qelhost"; }
active_state() { in_container "systemctl show -P ActiveState qelhost"; }
# expect_running WHAT: active, with a main process running as the service's
# own user (root would pass the checks the service's user must meet).
expect_running() {
  wait_for 60 "qelhost active" '[ "$(systemctl is-active qelhost)" = active ]' || fail "$1: qelhost is $(active_state)"
  local pid user
  pid=$(main_pid)
  user=$(in_container "stat -c %U /proc/$pid" || true)
  [ "$user" = qelhost ] || fail "$1: the main process $pid runs as '${user:-?}', not qelhost"
}
apt_get() {
  in_container "DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends $*" >>"$run/apt.log" 2>&1
}
# apt_install ARGS...: from the tree's packages, fetching what is missing.
apt_install() {
  apt_get install "$@" || { in_container "apt-get update -q" >>"$run/apt.log" 2>&1 && apt_get install "$@"; } ||
    { tail -n 40 "$run/apt.log" >&2; fail "apt-get install $*"; }
}
# The way an unattended unit upgrades (README, "Upgrade"): dpkg keeps a
# locally changed configuration without asking.
unattended="-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"
sim="qelhost sim --control /run/doortavo-sim/sim.sock"
events="qelhost events --db /var/lib/qelhost/QelDevice.db --format csv"
# swipe CARD WHAT: a swipe at the simulator, read out and stored.
swipe() {
  in_container "$sim swipe 0 $1 14:07" >/dev/null || fail "$2: the simulator refused the swipe"
  wait_for 30 "card $1 stored" "$events | grep -qw $1" || fail "$2: the swipe of card $1 was not stored"
}
config=/etc/qelhost/qelhost.json
# write_config POLL_INTERVAL: the service on the simulator's line.
write_config() {
  in_container "cat >$config <<'JSON'
{
  \"data_dir\": \"/var/lib/qelhost\",
  \"plugins\": [\"doortavo.so\"],
  \"control_socket\": \"/run/qelhost/qelhost.sock\",
  \"poll_interval_ms\": $1,
  \"reply_timeout_ms\": 500,
  \"ports\": [
    {\"device\": \"/run/doortavo-sim/ttyDOOR\",
     \"devices\": [{\"type\": \"doortavo\", \"data_id\": 17,
                  \"settings\": {\"appSetting\": {\"doorId\": 5, \"diId\": 1}}}]}
  ],
  \"digital_inputs\": {\"0\": 0}
}
JSON"
}
# Starts count towards the unit's start limit (5 in 120 s), and this test
# starts it more often than that on purpose: each scenario begins afresh.
fresh_start_count() { in_container "systemctl reset-failed qelhost" || true; }

# --- The previous version, installed ---------------------------------------------
apt_install "/root/previous/$(basename "$prev_deb")"
in_container "id -nG qelhost" | grep -qw dialout || fail "no system user qelhost in dialout"
[ "$(in_container "systemctl is-enabled qelhost")" = enabled ] || fail "qelhost is not enabled"
in_container "test -d /var/lib/qelhost" || fail "no /var/lib/qelhost"
# The example configuration names an adapter that is not there: the service
# starts all the same and keeps trying that port.
expect_running "after installing $previous"
ok "installed $previous: user, folders, service enabled and active"

# The simulator runs as the service's user, so that the pty it makes is the
# runner's to open; its link and socket are in a runtime folder of its own.
# It keeps the pty open for the rest of the test, across every restart.
apt_install "/root/previous/$(basename "$prev_sim_deb")"
in_container "systemd-run --unit=doortavo-sim -p User=qelhost -p Group=qelhost -p RuntimeDirectory=doortavo-sim \
  /usr/bin/doortavo-sim --address 5 --link /run/doortavo-sim/ttyDOOR --control /run/doortavo-sim/sim.sock" >/dev/null
wait_for 20 "simulator socket" "test -S /run/doortavo-sim/sim.sock" || fail "the simulator did not start"
sim_pid=$(in_container "systemctl show -P MainPID doortavo-sim")
write_config 200
# A pseudo-terminal is no serial adapter: the test lets the service open
# one, in a drop-in of its own.
in_container "mkdir -p /etc/systemd/system/qelhost.service.d && printf '[Service]\nDeviceAllow=char-pts rw\n' \
  >/etc/systemd/system/qelhost.service.d/test-pty.conf && systemctl daemon-reload && systemctl restart qelhost" ||
  fail "restart on the simulator"
expect_running "$previous on the simulator"
swipe 1234567 "$previous"
ok "$previous reads a swipe from the simulator"

# --- Upgrade, while the service runs, over a changed configuration ----------------
pid=$(main_pid)
apt_get install $unattended "/root/packages/$(basename "$deb")" "/root/packages/$(basename "$sim_deb")" ||
  { tail -n 40 "$run/apt.log" >&2; fail "upgrade from $previous to $version"; }
[ "$(in_container "dpkg-query -W -f='\${Status} \${Version}' doortavo")" = "install ok installed $version" ] ||
  fail "upgrade: doortavo is not $version, installed and configured"
expect_running "after the upgrade"
[ "$(main_pid)" != "$pid" ] || fail "the upgrade did not restart the runner (main PID still $pid)"
in_container "$events | grep -qw 1234567" || fail "the upgrade lost the swipe stored by $previous"
in_container "grep -q '\"poll_interval_ms\": 200' $config" || fail "the upgrade replaced the changed configuration"
swipe 2345678 "after the upgrade"
ok "upgrade $previous -> $version: restarted on the new version, database and configuration kept, swipe stored"

# --- Restart ----------------------------------------------------------------------
fresh_start_count
pid=$(main_pid)
in_container "systemctl restart qelhost" || fail "systemctl restart"
expect_running "after systemctl restart"
[ "$(main_pid)" != "$pid" ] || fail "systemctl restart kept main PID $pid"
swipe 3456789 "after systemctl restart"
ok "systemctl restart on the pty the simulator holds open: back, swipe stored"

# --- Watchdog -------------------------------------------------------------------------
# A runner that stops answering (SIGSTOP) is killed by the watchdog and
# restarted; a short interval, no core file and a short restart pause keep
# it quick.
watchdog=/etc/systemd/system/qelhost.service.d/test-watchdog.conf
in_container "printf '[Service]\nWatchdogSec=3\nTimeoutAbortSec=5\nRestartSec=1\nLimitCORE=0\n' >$watchdog &&
  systemctl daemon-reload" || fail "watchdog drop-in"
fresh_start_count
in_container "systemctl restart qelhost" || fail "restart with the short watchdog"
expect_running "with the short watchdog"
pid=$(main_pid)
in_container "kill -STOP $pid"
wait_for 60 "restarted by the watchdog" "[ \"\$(systemctl show -P MainPID qelhost)\" != $pid ] &&
  [ \"\$(systemctl is-active qelhost)\" = active ]" || fail "the watchdog did not restart the stopped runner"
in_container "journalctl --no-pager -u qelhost | grep -q 'Watchdog timeout'" || fail "the restart was not the watchdog's"
expect_running "after the watchdog restart"
swipe 4567890 "after the watchdog restart"
in_container "rm $watchdog && systemctl daemon-reload"
ok "watchdog: a stopped runner killed and restarted, swipe stored"

# --- Reload -----------------------------------------------------------------------
# systemctl returns once the runner has answered; it may then report
# RELOADING=1 until it has applied the configuration (READY=1).
fresh_start_count
in_container "systemctl restart qelhost" || fail "restart after the watchdog test"
expect_running "before reload"
pid=$(main_pid)
write_config 300
in_container "systemctl reload qelhost" || fail "systemctl reload"
expect_running "after reload"
[ "$(main_pid)" = "$pid" ] || fail "reload restarted the runner (main PID $pid, now $(main_pid))"
swipe 5678901 "after reload"
ok "reload: still active, same main PID, the door still read out"

# --- A refused reload ---------------------------------------------------------------
in_container "cp $config /root/good.json && sed -i -e 's/\"poll_interval_ms\": 300/\"poll_interval_ms\": \"fast\"/' \
  -e 's|/run/doortavo-sim/ttyDOOR|/dev/ttyUSB9|' $config"
in_container "systemctl reload qelhost" >/dev/null 2>&1 && fail "systemctl reload of a broken configuration succeeded"
expect_running "after a refused reload"
[ "$(main_pid)" = "$pid" ] || fail "a refused reload restarted the runner"
in_container "journalctl --no-pager -u qelhost | grep -q 'reload refused'" || fail "the log does not say the reload was refused"
# The old configuration's port is still read out.
swipe 6789012 "after a refused reload"
in_container "cp /root/good.json $config"
ok "refused reload: systemctl reload fails, the runner goes on with the old configuration"

# --- The network drop-in, replaced as an uplink would ------------------------------
net=/etc/systemd/system/qelhost.service.d/network.conf
in_container "printf '[Service]\nRestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\nIPAddressDeny=any\nIPAddressAllow=127.0.0.1\n' \
  >$net && systemctl daemon-reload"
[ "$(in_container "systemctl show -P PrivateNetwork qelhost")" = no ] || fail "a network.conf in /etc did not lift PrivateNetwork"
in_container "systemctl show -P RestrictAddressFamilies qelhost" | grep -q AF_INET ||
  fail "a network.conf in /etc did not replace RestrictAddressFamilies"
in_container "rm $net && systemctl daemon-reload"
[ "$(in_container "systemctl show -P PrivateNetwork qelhost")" = yes ] || fail "the shipped network.conf is not in force"
ok "network drop-in: replaced by one of the same name in /etc"

# --- A refused configuration at start -----------------------------------------------
in_container "sed -i 's/\"poll_interval_ms\": 300/\"poll_interval_ms\": \"fast\"/' $config"
fresh_start_count
in_container "systemctl restart qelhost" >/dev/null 2>&1 && fail "qelhost started on a broken configuration"
# A restart would be pending now ("activating", auto-restart), not failed.
[ "$(active_state)" = failed ] || fail "a refused configuration left qelhost $(active_state), not failed"
[ "$(in_container "systemctl show -P NRestarts qelhost")" = 0 ] || fail "a refused configuration was restarted"
[ "$(in_container "systemctl show -P ExecMainStatus qelhost")" = 2 ] || fail "a refused configuration did not exit 2"
in_container "cp /root/good.json $config"
fresh_start_count
in_container "systemctl start qelhost" || fail "start after the refused configuration"
expect_running "after the configuration was mended"
ok "refused configuration at start: a failed unit (exit 2), no restart"

[ "$(in_container "systemctl show -P MainPID doortavo-sim")" = "$sim_pid" ] ||
  fail "the simulator did not keep running through the test"
in_container "systemctl stop doortavo-sim" && apt_get remove doortavo-sim ||
  { tail -n 40 "$run/apt.log" >&2; fail "apt-get remove doortavo-sim"; }

# --- A configuration changed on both sides, upgraded unattended --------------------
# The same package under a higher version, its shipped configuration changed:
# dpkg would ask, and without a terminal stop with the package unconfigured.
newer="$version+conffile1"
repack="$run/repack"
dpkg-deb -R "$deb" "$repack"
sed -i "s/^Version: .*/Version: $newer/" "$repack/DEBIAN/control"
sed -i 's/"poll_interval_ms": 1000/"poll_interval_ms": 1500/' "$repack/etc/qelhost/qelhost.json"
grep -q '"poll_interval_ms": 1500' "$repack/etc/qelhost/qelhost.json" || fail "the shipped configuration has no poll_interval_ms 1000 to change"
dpkg-deb -b --root-owner-group "$repack" "$root/root/packages/doortavo_${newer}_${arch}.deb" >/dev/null
apt_get install $unattended "/root/packages/doortavo_${newer}_${arch}.deb" ||
  { tail -n 40 "$run/apt.log" >&2; fail "an unattended upgrade with the configuration changed on both sides"; }
[ "$(in_container "dpkg-query -W -f='\${Status} \${Version}' doortavo")" = "install ok installed $newer" ] ||
  fail "the unattended upgrade left doortavo $(in_container "dpkg-query -W -f='\${Status} \${Version}' doortavo")"
in_container "grep -q '\"poll_interval_ms\": 300' $config" || fail "the unattended upgrade replaced the local configuration"
in_container "grep -q '\"poll_interval_ms\": 1500' $config.dpkg-dist" ||
  fail "the unattended upgrade left no $config.dpkg-dist with the packaged configuration"
expect_running "after the unattended upgrade"
ok "unattended upgrade, configuration changed on both sides: configured, local file kept, the new one beside it"

# --- Removal and purge ---------------------------------------------------------
apt_get remove doortavo || { tail -n 40 "$run/apt.log" >&2; fail "apt-get remove"; }
s=$(in_container "systemctl is-active qelhost" || true)
[ "$s" = inactive ] || fail "after removal qelhost is $s"
in_container "pgrep -x qelhost" >/dev/null && fail "a qelhost process is still running after removal"
in_container "test -e /usr/bin/qelhost" && fail "/usr/bin/qelhost is still there after removal"
in_container "test -e $config" || fail "removal (not purge) took the configuration"
ok "removal: service stopped, configuration kept"
apt_get purge doortavo || { tail -n 40 "$run/apt.log" >&2; fail "apt-get purge"; }
in_container "test -e $config" && fail "purge left $config"
in_container "test -e /var/lib/qelhost/QelDevice.db" || fail "purge took the event database"
ok "purge: configuration gone, event database kept"

# --- A fresh install of this version ---------------------------------------------
apt_install "/root/packages/$(basename "$deb")"
expect_running "after a fresh install of $version"
in_container "test -e $config" || fail "a fresh install has no $config"
# Every document README.md sends the reader to, beside it (dh_compress
# compresses the larger ones).
for doc in README.md $(grep -o 'docs/[a-z_-]*\.md' "$src/README.md" | sort -u); do
  name=$(basename "$doc")
  in_container "test -e /usr/share/doc/doortavo/$name || test -e /usr/share/doc/doortavo/$name.gz" ||
    fail "/usr/share/doc/doortavo has no $name"
done
ok "fresh install of $version: active, configuration and documents in place"

# --- The build from the declared Build-Depends -----------------------------------
# A build that hangs (a mirror that stops answering) ends the test after
# half an hour; the cleanup stops it.
deadline=$((SECONDS + 1800))
until [ -s "$run/build-deps.rc" ]; do
  kill -0 "$build_deps_pid" 2>/dev/null || break
  [ $SECONDS -lt $deadline ] || { tail -n 40 "$run/build-deps.log" >&2; leader="" fail "the build from the declared Build-Depends did not end within 30 min"; }
  sleep 1
done
build_deps_rc=$(cat "$run/build-deps.rc" 2>/dev/null || echo "none (it ended without one)")
build_deps_pid=""
if [ "$build_deps_rc" != 0 ]; then
  say "the build from the declared Build-Depends ended with status $build_deps_rc"
  cat "$run/build-deps.log" >&2
  leader="" fail "the source does not build from its declared Build-Depends"
fi
grep '^build-deps:' "$run/build-deps.log"
ok "the source builds in a bare bookworm tree from its declared Build-Depends"
echo "test-system: $passed passed, 0 failed"
