#!/usr/bin/env bash
# Builds the .deb from a build tree (its binaries already built), installs it into an empty root
# with dpkg --root, and checks that every file is where the unit expects it, that the service's
# user exists there, that systemd-analyze verify accepts the unit and that the man pages render.
#
#   check_deb.sh <build dir> <source dir>
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# CPack installs the build tree's files (it would build what is missing first; the test runs
# after the build, so nothing is).
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/halvora-mqtt-bridged_*.deb)
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# The control data: dependencies from the binaries, the broker only recommended.
info=$(dpkg-deb -f "$deb" Package Depends Recommends Suggests)
echo "$info"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libstdc++6 libgcc-s1; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$depends" != *mosquitto* ]] || fail "mosquitto must not be a dependency: $depends"
[[ "$(dpkg-deb -f "$deb" Recommends)" == *mosquitto* ]] || fail "mosquitto not recommended"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/halvora-mqtt-bridged/bridge.yaml ||
  fail "the configuration is not a conffile"

# An empty root with an empty dpkg database. The maintainer scripts run outside a chroot with
# DPKG_ROOT set (the root holds no shell); the dependencies are not in that database.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null -i "$deb" \
  >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
dpkg --root="$root" -s halvora-mqtt-bridged | grep -q '^Status: install ok installed' ||
  fail "not installed"

unit="$root/usr/lib/systemd/system/halvora-mqtt-bridged.service"
[ -f "$unit" ] || fail "no unit at /usr/lib/systemd/system"
# Every path the unit names exists in the root: the program it starts and the file it reads.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
program=${exec_start%% *}
config=${exec_start##*--config }
[ -x "$root$program" ] || fail "ExecStart program $program missing"
[ -f "$root$config" ] || fail "configuration $config missing"
[ -x "$root/usr/bin/halvora-dds" ] || fail "halvora-dds missing"
[ -f "$root/usr/share/doc/halvora-mqtt-bridged/examples/bridge.yaml" ] || fail "example missing"
user=$(sed -n 's/^User=//p' "$unit")
[ -f "$root/usr/lib/sysusers.d/halvora-mqtt-bridged.conf" ] || fail "sysusers entry missing"
grep -q "^$user:" "$root/etc/passwd" || fail "postinst did not create the user $user"
grep -q '^Type=notify$' "$unit" || fail "unit is not Type=notify"
grep -q '^WatchdogSec=' "$unit" || fail "unit has no watchdog"
! grep -q '^ExecReload=' "$unit" || fail "ExecReload without a reload"

# The installed program runs and reads the installed configuration.
"$root$program" --check-config --config "$root$config" >"$work/check.txt" ||
  { cat "$work/check.txt" >&2; fail "--check-config of the installed example"; }
grep -q '^configuration ok' "$work/check.txt" || fail "check-config output"

# systemd's own check of the unit, against the root's files. The root gets the targets and
# slices a Debian system has (the unit's default dependencies), from this machine's systemd;
# the unit's man: reference must resolve to the installed page.
mkdir -p "$root/usr/lib/systemd/system"
cp -n /usr/lib/systemd/system/*.target /usr/lib/systemd/system/*.slice \
  "$root/usr/lib/systemd/system/"
MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
  /usr/lib/systemd/system/halvora-mqtt-bridged.service \
  >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
if [ -s "$work/verify.log" ]; then cat "$work/verify.log" >&2; fail "verify printed warnings"; fi

for page in man8/halvora-mqtt-bridged.8 man1/halvora-dds.1; do
  f="$root/usr/share/man/$page"
  [ -f "$f" ] || [ -f "$f.gz" ] || fail "man page $page missing"
  [ -f "$f" ] || f="$f.gz"
  out=$(MANWIDTH=80 man --warnings -l "$f" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man warnings for $page"; }
  [[ "$out" == *NAME* && "$out" == *SYNOPSIS* ]] || fail "man page $page does not render"
done
echo "package ok"
