#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the daemon need, and only those that are
# missing. Safe to run again: with everything present it does nothing and needs no network.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkgconf ccache
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  # fuzzing (Debian's clang-14 has no std::expected)
  clang-19 libclang-rt-19-dev
  # the broker the daemon talks to, and its clients for tests and benchmarks
  mosquitto mosquitto-clients libmosquitto-dev
  # independent tools the tests check our output with
  prometheus tshark jq curl openssl python3
  # peak memory of the processes a benchmark runs (bench/dds_perf.py)
  time
  # the Debian package and its checks: dpkg-shlibdeps, systemd-analyze verify of the unit,
  # man pages rendered with man -l; the status page is looked at in headless Chromium
  dpkg-dev systemd man-db chromium
  # Cyclone DDS's IDL compiler (idlc), the oracle of the XTypes tests
  cyclonedds-tools
  # network namespaces for everything that speaks DDS, and the packet loss some tests add there
  iproute2 nftables
  # independent DDS stacks for the interop test peers (tests/interop/peers) and the anchors of
  # the DDS benchmarks (with libmosquitto-dev also the baseline bridge of bench/bridge_perf.py):
  # Cyclone DDS with idlc and ddsperf, Fast DDS (with its security
  # plugins) and its code generator
  cyclonedds-dev cyclonedds-tools libfastrtps-dev fastddsgen
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
