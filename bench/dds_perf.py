#!/usr/bin/env python3
"""DDS throughput and round-trip latency between two processes, ours beside Cyclone's ddsperf.

Each case runs Cyclone's `ddsperf` pair (the anchor, measured in the same run) and then our
`halvora-dds perf` pair on the same machine:

    throughput   reliable, one publisher and one subscriber process, samples of 64 B and 1 KiB
    latency      reliable 64 B ping-pong, one ping and one pong process

ddsperf prints per-second lines. Throughput is the mean of the per-second rates of its
subscriber, without the first and the last second with data (partial); ours is what
`halvora-dds perf sub` prints (samples from the first to the last one). ddsperf's ping prints
half the round trip (its per-second count times the mean is half the second); the table shows
the round trip, twice its figure. The peak RSS of every process comes from /usr/bin/time.

Speaks DDS, so it must run inside the test network namespace, on a release build:

    cmake --preset release && cmake --build --preset release -j2 --target halvora-dds
    scripts/netns.sh bench/dds_perf.py [--build build/release] [--seconds 5] [--count 20000]
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CYCLONE_LO = os.path.join(ROOT, "tests", "interop", "peers", "cyclone-lo.xml")

DDSPERF_RATE = re.compile(r" size (\d+) total \d+ lost (\d+) delta (\d+) lost \d+ rate ([\d.]+) kS/s")
DDSPERF_PING = re.compile(r" size \d+ mean [\d.]+us min [\d.]+us 50% ([\d.]+)us 90% ([\d.]+)us "
                          r"99% ([\d.]+)us max [\d.]+us cnt (\d+)")
OURS_PERF = re.compile(r"^perf: ([\d.]+) samples/s ([\d.]+) MB/s lost (\d+)$", re.M)
OURS_RTT = re.compile(r"^rtt: p50 ([\d.]+) p90 ([\d.]+) p99 ([\d.]+)$", re.M)


def only_loopback():
    return sorted(os.listdir("/sys/class/net")) == ["lo"]


class Proc:
    """A child under /usr/bin/time, which reports its peak RSS (wait4() in this process would
    not do: the high-water mark survives exec, so it would start from this interpreter's)."""

    def __init__(self, cmd, tmp, name, env):
        self.out_path = os.path.join(tmp, name + ".out")
        self.err_path = os.path.join(tmp, name + ".err")
        self.rss_path = os.path.join(tmp, name + ".rss")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", self.rss_path] + cmd,
                                      stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        self.rc = None
        self.rss_kb = None

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while self.rc is None:
            pid, status, usage = os.wait4(self.p.pid, os.WNOHANG)
            if pid == self.p.pid:
                self.rc = os.waitstatus_to_exitcode(status)
                self.p.returncode = self.rc
                try:
                    with open(self.rss_path) as f:
                        self.rss_kb = int(f.read().split()[-1])
                except (OSError, ValueError, IndexError):
                    pass
                break
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)
        return True

    def stop(self):
        if self.rc is None:
            # To the program, not to time (which would die and leave it running).
            try:
                with open(f"/proc/{self.p.pid}/task/{self.p.pid}/children") as f:
                    for child in f.read().split():
                        os.kill(int(child), signal.SIGTERM)
            except (OSError, ValueError):
                self.p.send_signal(signal.SIGTERM)
            if not self.wait(10):
                self.p.kill()
                self.wait(10)

    def out(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()


def run_pair(first, second, tmp, tag, env, seconds, wait_first):
    """Starts `first` (the receiving side), then `second`; waits for the one that measures."""
    a = Proc(first, tmp, tag + "_a", env)
    time.sleep(0.3)
    b = Proc(second, tmp, tag + "_b", env)
    try:
        if wait_first:
            a.wait(seconds + 60)
            b.wait(10)
        else:
            b.wait(seconds + 60)
    finally:
        a.stop()
        b.stop()
    return a, b


def ddsperf_throughput(size, seconds, domain, tmp, env):
    sub, pub = run_pair(["ddsperf", "-i", str(domain), "-D", str(seconds + 2), "sub"],
                        ["ddsperf", "-i", str(domain), "-D", str(seconds), "pub", "size",
                         str(size)], tmp, f"cyc_tp_{size}", env, seconds, True)
    rates, lost = [], 0
    for m in DDSPERF_RATE.finditer(sub.out()):
        if int(m.group(3)) > 0:
            rates.append(float(m.group(4)) * 1000.0)
        lost = int(m.group(2))
    inner = rates[1:-1] if len(rates) > 2 else rates
    rate = statistics.mean(inner) if inner else None
    return rate, lost, sub, pub


def ours_throughput(build, size, seconds, domain, tmp, env):
    dds = os.path.join(build, "bin", "halvora-dds")
    sub, pub = run_pair([dds, "perf", "sub", "--domain", str(domain), "--seconds",
                         str(seconds + 10)],
                        [dds, "perf", "pub", "--domain", str(domain), "--size", str(size),
                         "--seconds", str(seconds)], tmp, f"our_tp_{size}", env, seconds, True)
    m = OURS_PERF.search(sub.out())
    if not m:
        return None, None, sub, pub
    return float(m.group(1)), int(m.group(3)), sub, pub


def ddsperf_latency(size, seconds, domain, tmp, env):
    pong, ping = run_pair(["ddsperf", "-i", str(domain), "-D", str(seconds + 2), "pong"],
                          ["ddsperf", "-i", str(domain), "-D", str(seconds), "ping", "size",
                           str(size)], tmp, "cyc_rtt", env, seconds, False)
    lines = [m for m in DDSPERF_PING.finditer(ping.out()) if int(m.group(4)) > 0]
    if not lines:
        return None, pong, ping
    # Per-second percentiles of half the round trip: the median over the seconds, doubled.
    return tuple(2 * statistics.median(float(m.group(i)) for m in lines) for i in (1, 2, 3)), \
        pong, ping


def ours_latency(build, size, count, seconds, domain, tmp, env):
    dds = os.path.join(build, "bin", "halvora-dds")
    pong, ping = run_pair([dds, "perf", "pong", "--domain", str(domain), "--seconds",
                           str(seconds + 60)],
                          [dds, "perf", "ping", "--domain", str(domain), "--size", str(size),
                           "--count", str(count), "--seconds", str(seconds + 55)],
                          tmp, "our_rtt", env, seconds + 55, False)
    m = OURS_RTT.search(ping.out())
    if not m:
        return None, pong, ping
    return tuple(float(m.group(i)) for i in (1, 2, 3)), pong, ping


def rss(p):
    return f"{p.rss_kb / 1024:.1f}" if p.rss_kb is not None else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--seconds", type=int, default=5, help="publishing time per throughput case")
    ap.add_argument("--count", type=int, default=20000, help="our round trips")
    ap.add_argument("--domain", type=int, default=91)
    args = ap.parse_args()
    if not only_loopback():
        sys.exit("dds_perf: speaks DDS, run it under scripts/netns.sh")
    dds = os.path.join(args.build, "bin", "halvora-dds")
    if not os.access(dds, os.X_OK):
        sys.exit(f"dds_perf: {dds} missing; build the halvora-dds target of that preset")
    env = dict(os.environ, CYCLONEDDS_URI="file://" + CYCLONE_LO)

    ok = True
    print(f"DDS between two processes on lo; anchor: Cyclone ddsperf, same run; "
          f"{args.seconds} s per throughput case")
    print(f"{'case':<22} {'ours':>12} {'lost':>5} {'ddsperf':>12} {'lost':>5} {'ratio':>6} "
          f"{'target':>8}  peak RSS MB ours (sub/pub) | ddsperf (sub/pub)")
    with tempfile.TemporaryDirectory(prefix="dds_perf_") as tmp:
        for size in (64, 1024):
            c_rate, c_lost, c_sub, c_pub = ddsperf_throughput(size, args.seconds, args.domain,
                                                              tmp, env)
            o_rate, o_lost, o_sub, o_pub = ours_throughput(args.build, size, args.seconds,
                                                           args.domain, tmp, env)
            ratio = o_rate / c_rate if o_rate and c_rate else None
            met = ratio is not None and ratio >= 0.5 and o_lost == 0
            ok = ok and met
            print(f"{'reliable ' + str(size) + ' B samples/s':<22} "
                  f"{o_rate or 0:12.0f} {o_lost if o_lost is not None else '-':>5} "
                  f"{c_rate or 0:12.0f} {c_lost:>5} "
                  f"{ratio if ratio else 0:6.2f} {'>= 0.50':>8}  "
                  f"{rss(o_sub)}/{rss(o_pub)} | {rss(c_sub)}/{rss(c_pub)}")
            if o_rate is None:
                print("  ours printed no result; sub:", o_sub.err().strip()[-300:],
                      "pub:", o_pub.err().strip()[-300:])
            else:
                print("  ours pub:", o_pub.err().strip().splitlines()[-1])

        c_rtt, c_pong, c_ping = ddsperf_latency(64, args.seconds, args.domain, tmp, env)
        o_rtt, o_pong, o_ping = ours_latency(args.build, 64, args.count, args.seconds,
                                             args.domain, tmp, env)
        ratio = o_rtt[0] / c_rtt[0] if o_rtt and c_rtt else None
        met = ratio is not None and ratio <= 1.5
        ok = ok and met
        fmt = lambda t: "/".join(f"{x:.1f}" for x in t) if t else "-"
        print(f"{'reliable 64 B rtt us':<22} p50/p90/p99 ours {fmt(o_rtt)} ddsperf {fmt(c_rtt)}"
              f" p50 ratio {ratio if ratio else 0:.2f} (target <= 1.50)  peak RSS MB ours "
              f"(pong/ping) {rss(o_pong)}/{rss(o_ping)} | ddsperf {rss(c_pong)}/{rss(c_ping)}")
        if o_rtt is None:
            print("  ours printed no result; ping:", o_ping.err().strip()[-300:])
    print("targets met" if ok else "targets NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
