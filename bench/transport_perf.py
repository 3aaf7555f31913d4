#!/usr/bin/env python3
"""User-data transports between two `halvora-dds perf` processes, each beside UDP (the anchor,
measured in the same run).

For each transport, samples of 64 B and 64 KiB:

    throughput   reliable, one `perf pub` and one `perf sub` process (MB/s as `perf sub` prints)
    latency      reliable ping-pong, one `perf ping` and one `perf pong` process (p50 round trip),
                 twice: each echo answered on the receive thread that delivers it (`perf ping
                 --listener`, as pong answers), and by the application thread waiting on the
                 reader's channel (one more thread woken per round trip)

Transports:
    UDP          HALVORA_USER_TRANSPORT=UDPv4, same-host pairing off (HALVORA_SHM_PAIRING=0)
    TCP          HALVORA_USER_TRANSPORT=TCPv4, pairing off
    SHM          HALVORA_USER_TRANSPORT=SHM (the shared-memory user transport), pairing off
    UDP+rings    UDPv4 with same-host pairing on (the default): writers push into rings

Target: SHM at least 3x UDP's throughput at 64 KiB, and at most half its 64 B round trip (the
verdict is given for both ways of answering).

Speaks DDS, so it runs inside the test network namespace, on a release build:

    cmake --preset release && cmake --build --preset release -j2 --target halvora-dds
    scripts/netns.sh bench/transport_perf.py [--build build/release] [--seconds 3] [--count 3000]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PERF = re.compile(r"^perf: ([\d.]+) samples/s ([\d.]+) MB/s lost (\d+)$", re.M)
RTT = re.compile(r"^rtt: p50 ([\d.]+) p90 ([\d.]+) p99 ([\d.]+)$", re.M)
TRAFFIC = re.compile(r"datagrams socket (\d+) in-process \d+ same-host (\d+)")

TRANSPORTS = [
    ("UDP", {"HALVORA_USER_TRANSPORT": "UDPv4", "HALVORA_SHM_PAIRING": "0"}),
    ("TCP", {"HALVORA_USER_TRANSPORT": "TCPv4", "HALVORA_SHM_PAIRING": "0"}),
    ("SHM", {"HALVORA_USER_TRANSPORT": "SHM", "HALVORA_SHM_PAIRING": "0"}),
    ("UDP+rings", {"HALVORA_USER_TRANSPORT": "UDPv4", "HALVORA_SHM_PAIRING": "1"}),
]
SIZES = (64, 65536)


def only_loopback():
    return sorted(os.listdir("/sys/class/net")) == ["lo"]


def run_pair(first, second, env, timeout):
    """Starts `first` (the receiving side), then `second`; returns both outputs (out, err)."""
    with tempfile.TemporaryFile() as ao, tempfile.TemporaryFile() as ae, \
            tempfile.TemporaryFile() as bo, tempfile.TemporaryFile() as be:
        a = subprocess.Popen(first, stdout=ao, stderr=ae, stdin=subprocess.DEVNULL, env=env)
        time.sleep(0.3)
        b = subprocess.Popen(second, stdout=bo, stderr=be, stdin=subprocess.DEVNULL, env=env)
        try:
            b.wait(timeout)
            # The subscriber ends a second after the last sample; the pong would wait its
            # whole --seconds.
            a.wait(5)
        except subprocess.TimeoutExpired:
            pass
        for p in (a, b):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        out = []
        for f in (ao, ae, bo, be):
            f.seek(0)
            out.append(f.read().decode(errors="replace"))
        return out


def throughput(dds, size, seconds, domain, env):
    sub_out, _, _, pub_err = run_pair(
        [dds, "perf", "sub", "--domain", str(domain), "--seconds", str(seconds + 20)],
        [dds, "perf", "pub", "--domain", str(domain), "--size", str(size), "--seconds",
         str(seconds)], env, seconds + 60)
    m = PERF.search(sub_out)
    t = TRAFFIC.search(pub_err)
    if not m:
        return None
    return float(m.group(2)), int(m.group(3)), (int(t.group(1)), int(t.group(2))) if t else None


def latency(dds, size, count, domain, env, listener):
    _, _, ping_out, ping_err = run_pair(
        [dds, "perf", "pong", "--domain", str(domain), "--seconds", "120"],
        [dds, "perf", "ping", "--domain", str(domain), "--size", str(size), "--count",
         str(count), "--seconds", "100"] + (["--listener"] if listener else []), env, 130)
    m = RTT.search(ping_out)
    t = TRAFFIC.search(ping_err)
    if not m:
        return None
    return float(m.group(1)), (int(t.group(1)), int(t.group(2))) if t else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--seconds", type=int, default=3, help="publishing time per throughput case")
    ap.add_argument("--count", type=int, default=3000, help="round trips per latency case")
    ap.add_argument("--domain", type=int, default=93)
    args = ap.parse_args()
    if not only_loopback():
        sys.exit("transport_perf: speaks DDS, run it under scripts/netns.sh")
    dds = os.path.join(args.build, "bin", "halvora-dds")
    if not os.access(dds, os.X_OK):
        sys.exit(f"transport_perf: {dds} missing; build the halvora-dds target of that preset")

    results = {}
    for name, extra in TRANSPORTS:
        env = dict(os.environ, **extra)
        for size in SIZES:
            results[(name, size, "tp")] = throughput(dds, size, args.seconds, args.domain, env)
            results[(name, size, "rtt")] = latency(dds, size, args.count, args.domain, env, True)
            results[(name, size, "rtt-ch")] = latency(dds, size, args.count, args.domain, env,
                                                      False)
            print(f"{name} {size}: {results[(name, size, 'tp')]} {results[(name, size, 'rtt')]} "
                  f"{results[(name, size, 'rtt-ch')]}", file=sys.stderr, flush=True)

    print(f"user transports between two processes on lo; anchor: UDP, same run; "
          f"{args.seconds} s per throughput case, {args.count} round trips per latency case")
    print(f"{'transport':<10} {'size':>6} {'MB/s':>9} {'lost':>5} {'x UDP':>6} "
          f"{'rtt p50 us':>11} {'/ UDP':>6} {'channel':>8} {'/ UDP':>6}  "
          f"datagrams (socket/ring) tp | rtt")

    def p50(r):
        return f"{r[0]:.1f}" if r else "-"

    def over(r, base):
        return f"{r[0] / base[0]:.2f}" if r and base and base[0] > 0 else "-"

    for name, _ in TRANSPORTS:
        for size in SIZES:
            tp = results[(name, size, "tp")]
            rtt = results[(name, size, "rtt")]
            rtt_ch = results[(name, size, "rtt-ch")]
            base_tp = results[("UDP", size, "tp")]
            base_rtt = results[("UDP", size, "rtt")]
            base_rtt_ch = results[("UDP", size, "rtt-ch")]
            mbps = f"{tp[0]:.1f}" if tp else "-"
            lost = str(tp[1]) if tp else "-"
            ratio = f"{tp[0] / base_tp[0]:.2f}" if tp and base_tp and base_tp[0] > 0 else "-"
            ways = f"{tp[2] if tp else '-'} | {rtt[1] if rtt else '-'}"
            print(f"{name:<10} {size:>6} {mbps:>9} {lost:>5} {ratio:>6} {p50(rtt):>11} "
                  f"{over(rtt, base_rtt):>6} {p50(rtt_ch):>8} {over(rtt_ch, base_rtt_ch):>6}  {ways}")

    shm_tp, udp_tp = results[("SHM", 65536, "tp")], results[("UDP", 65536, "tp")]
    tp_ok = bool(shm_tp and udp_tp and shm_tp[0] >= 3 * udp_tp[0])

    def rtt_ok(kind):
        shm, udp = results[("SHM", 64, kind)], results[("UDP", 64, kind)]
        return "met" if shm and udp and shm[0] <= 0.5 * udp[0] else "missed"

    print(f"target SHM >= 3x UDP throughput at 64 KiB: {'met' if tp_ok else 'missed'}; "
          f"SHM 64 B round trip <= half UDP's: {rtt_ok('rtt')} (echo answered on the receive "
          f"thread), {rtt_ok('rtt-ch')} (answered by the application thread)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
