#!/usr/bin/env bash
# previous_packages.sh CACHE: prints the folder holding the native doortavo
# and doortavo-sim packages of the version before debian/changelog's top one,
# for the system test's upgrade. They are built once from the commit that
# last had that version at the top of the changelog (git archive of it) and
# kept in CACHE/previous/. Without that history (no git, a shallow clone)
# the current source is built under a version just below the current one,
# with only the changelog's version changed: the upgrade then checks the
# package's scripts, not a change of the programs. The build's log is in
# the same folder; progress goes to standard error.
set -euo pipefail

cache=$(realpath "${1:?usage: previous_packages.sh CACHE}")
src=$(cd "$(dirname "$0")/../.." && pwd)
arch=$(dpkg --print-architecture)
jobs=${QEL_SYSTEM_TEST_JOBS:-6}
say() { printf 'test-system: %s\n' "$*" >&2; }
fail() {
  printf 'test-system: FAILED: %s\n' "$*" >&2
  exit 1
}

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
previous=$(dpkg-parsechangelog -l "$src/debian/changelog" -o 1 -c 1 -S Version)
[ -n "$previous" ] || fail "debian/changelog has no entry before $version"

top_version() { head -n 1 | sed -n 's/^doortavo (\([^)]*\)).*/\1/p'; }
commit=""
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  for c in $(git -C "$src" log --format=%H -- debian/changelog); do
    if [ "$(git -C "$src" show "$c:debian/changelog" | top_version)" = "$previous" ]; then
      commit=$c
      break
    fi
  done
fi

if [ -n "$commit" ]; then
  out="$cache/previous/doortavo-$previous-${commit:0:12}-$arch"
else
  # A build of today's source, made again at each run.
  out="$cache/previous/fallback-$arch"
fi
mkdir -p "$cache/previous"
exec 8>"$cache/previous/lock"
flock -x 8
[ -n "$commit" ] || rm -rf "$out"
if [ -e "$out/.complete" ]; then
  say "previous version $previous: kept packages of ${commit:0:12} in $out"
  echo "$out"
  exit 0
fi

work=$(mktemp -d "$cache/previous/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$out"
t0=$SECONDS
if [ -n "$commit" ]; then
  say "previous version $previous: building ${commit:0:12} (once; kept in $out)"
  git -C "$src" archive "$commit" | tar -x -C "$work/src"
else
  say "previous version $previous: no commit with it in this clone's history (shallow or not git);" \
    "building today's source as $version~previous, only the changelog's version changed"
  previous="$version~previous"
  tar -C "$src" --exclude='./build*' --exclude=./.git -c . | tar -x -C "$work/src"
  sed -i "1s/^doortavo ([^)]*)/doortavo ($previous)/" "$work/src/debian/changelog"
fi
(cd "$work/src" && QEL_DEB_DESTDIR="$out" DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$jobs" \
  dpkg-buildpackage -b -us -uc --changes-option=-u"$out" --buildinfo-option=-u"$out" \
  --changes-file="$out/previous.changes" --buildinfo-file="$out/previous.buildinfo") >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; fail "building the previous version $previous (log: $out/build.log)"; }
for p in doortavo doortavo-sim; do
  [ -e "$out/${p}_${previous}_${arch}.deb" ] || fail "the previous build made no ${p}_${previous}_${arch}.deb"
done
touch "$out/.complete"
say "previous version $previous built in $((SECONDS - t0)) s"
echo "$out"
