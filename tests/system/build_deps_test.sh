#!/usr/bin/env bash
# build_deps_test.sh TREE CACHE: builds the binary packages from this source
# in an overlay of the bookworm tree TREE (the system test's), with nothing
# installed but build-essential, dpkg-dev and what debian/control's
# Build-Depends names (apt-get build-dep); fails when they do not build, as
# with a Build-Depends entry missing. The downloaded packages are kept in
# CACHE/apt-archives for the next run; the overlay is removed however it
# ends. Runs as root, in systemd-nspawn without booting (the host's network).
set -euo pipefail

tree=$(realpath "${1:?usage: build_deps_test.sh TREE CACHE}")
cache=$(realpath "${2:?usage: build_deps_test.sh TREE CACHE}")
src=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${QEL_SYSTEM_TEST_JOBS:-6}
started=$SECONDS
say() { printf 'build-deps: %s\n' "$*"; }
fail() {
  printf 'build-deps: FAILED: %s\n' "$*" >&2
  exit 1
}

# apt does not wait for another's lock on the kept packages: one such build
# at a time.
exec 7>"$cache/build-deps.lock"
flock -x 7
run=$(mktemp -d "$cache/build-deps.XXXXXX")
root="$run/root"
mkdir -p "$run/upper" "$run/work" "$root" "$cache/apt-archives/partial"
cleanup() {
  local rc=$?
  set +e
  mountpoint -q "$root" && umount "$root"
  rm -rf "$run"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mount -t overlay overlay -o "lowerdir=$tree,upperdir=$run/upper,workdir=$run/work" "$root"

# The tracked files as they are in the worktree (what dpkg-source would
# take), or, outside git, the tree without its build folders.
mkdir -p "$root/src/doortavo"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$src" ls-files -z | tar -C "$src" --null -T - -c | tar -x -C "$root/src/doortavo"
else
  tar -C "$src" --exclude='./build*' --exclude=./.git -c . | tar -x -C "$root/src/doortavo"
fi

# Each step prints its time; the build's output is kept for a failure.
cat >"$root/src/build.sh" <<EOF
set -eu
export DEBIAN_FRONTEND=noninteractive
step() { t=\$(date +%s); echo "build-deps: \$1"; }
took() { echo "build-deps:   \$((\$(date +%s) - t)) s"; }
step "apt-get update"
apt-get update -q >/src/log 2>&1 || { cat /src/log; exit 1; }
took
step "build-essential, dpkg-dev and the Build-Depends"
apt-get install -y -q --no-install-recommends build-essential dpkg-dev >>/src/log 2>&1 || { cat /src/log; exit 1; }
cd /src/doortavo
apt-get build-dep -y -q --no-install-recommends ./ >>/src/log 2>&1 || { cat /src/log; exit 1; }
took
step "dpkg-buildpackage -b (nocheck, no debug symbols, parallel=$jobs)"
DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$jobs" dpkg-buildpackage -b -us -uc >/src/build.log 2>&1 ||
  { tail -n 60 /src/build.log; exit 1; }
took
ls /src/*.deb
EOF
say "building the source with only its declared Build-Depends in an overlay of $tree"
systemd-nspawn --quiet --register=no --keep-unit --pipe --machine="qelhost-build-$$" --directory="$root" \
  --bind="$cache/apt-archives:/var/cache/apt/archives" --resolv-conf=replace-host \
  /bin/sh /src/build.sh </dev/null || fail "the packages do not build from the declared Build-Depends"
say "built from the declared Build-Depends in $((SECONDS - started)) s"
