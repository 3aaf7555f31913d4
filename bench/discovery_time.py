#!/usr/bin/env python3
"""Discovery time: from process start to both sides matched on a topic.

Each round starts a reader and a writer process at the same moment on a fresh topic and takes
the time from just before the first start until the later of the two has printed `matched 1`
on standard error. The Cyclone DDS pair (cc) is the anchor measured in the same run; every
other pair is printed beside it with its ratio.

Speaks DDS, so it must run inside the test network namespace:

    scripts/netns.sh bench/discovery_time.py [--rounds N] [--build build/dev] [--pairs cc,ff]

A pair is two commands (reader, writer) that print `matched 1` on stderr once matched; adding
our own runtime's pairs means adding entries to pairs() below.
"""

import argparse
import os
import selectors
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pairs(build):
    peers = os.path.join(build, "tests", "interop", "peers")

    def peer(stack, role, topic, domain):
        cmd = [os.path.join(peers, stack + "_peer"), "--role", role, "--topic", topic,
               "--domain", str(domain), "--reliable", "--seconds", "30"]
        if role == "pub":
            cmd += ["--count", "0", "--wait-match", "1", "--settle-ms", "0"]
        return cmd

    def stacks(sub, pub):
        return lambda topic, domain: (peer(sub, "sub", topic, domain),
                                      peer(pub, "pub", topic, domain))

    # name: (reader stack, writer stack); the first entry is the anchor.
    return {
        "cc": stacks("cyclone", "cyclone"),
        "ff": stacks("fastdds", "fastdds"),
        "cf": stacks("fastdds", "cyclone"),
        "fc": stacks("cyclone", "fastdds"),
    }


def only_loopback():
    return sorted(os.listdir("/sys/class/net")) == ["lo"]


def one_round(commands, timeout_s):
    """Returns the seconds until both processes printed `matched 1`, or None on timeout."""
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL) for c in commands]
    pending = {}
    for p in procs:
        os.set_blocking(p.stderr.fileno(), False)
        sel.register(p.stderr, selectors.EVENT_READ, p)
        pending[p] = b""
    matched = set()
    result = None
    deadline = t0 + timeout_s
    try:
        while len(matched) < len(procs):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            for key, _ in sel.select(left):
                p = key.data
                chunk = p.stderr.read() or b""
                if not chunk:
                    sel.unregister(p.stderr)
                    continue
                pending[p] += chunk
                if b"\nmatched 1\n" in b"\n" + pending[p]:
                    matched.add(p)
        if len(matched) == len(procs):
            result = time.monotonic() - t0
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            p.stderr.close()
        sel.close()
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"),
                    help="build directory holding tests/interop/peers (default build/dev)")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--pairs", default="cc", help="comma-separated, anchor cc always runs")
    ap.add_argument("--domain", type=int, default=90)
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds per round")
    args = ap.parse_args()

    if not only_loopback():
        sys.exit("discovery_time: speaks DDS, run it under scripts/netns.sh")
    table = pairs(args.build)
    wanted = ["cc"] + [p for p in args.pairs.split(",") if p and p != "cc"]
    for name in wanted:
        if name not in table:
            sys.exit(f"discovery_time: unknown pair {name}; known: {', '.join(table)}")

    # Rounds alternate between the pairs so that a slow spell of the machine hits all alike.
    times = {name: [] for name in wanted}
    failures = {name: 0 for name in wanted}
    for r in range(args.rounds):
        for name in wanted:
            topic = f"discovery_{name}_{os.getpid()}_{r}"
            t = one_round(table[name](topic, args.domain), args.timeout)
            if t is None:
                failures[name] += 1
            else:
                times[name].append(t * 1000.0)

    print(f"discovery time, process start to both sides matched, {args.rounds} rounds per pair, "
          f"reader and writer started together (ms)")
    print(f"{'pair':<6} {'median':>8} {'min':>8} {'max':>8} {'failed':>7} {'x anchor':>9}")
    anchor = statistics.median(times["cc"]) if times["cc"] else None
    for name in wanted:
        ts = times[name]
        if not ts:
            print(f"{name:<6} {'-':>8} {'-':>8} {'-':>8} {failures[name]:>7}")
            continue
        med = statistics.median(ts)
        ratio = f"{med / anchor:9.2f}" if anchor else f"{'-':>9}"
        label = "  (anchor)" if name == "cc" else ""
        print(f"{name:<6} {med:8.1f} {min(ts):8.1f} {max(ts):8.1f} {failures[name]:>7} {ratio}{label}")
    return 0 if all(times[n] for n in wanted) else 1


if __name__ == "__main__":
    sys.exit(main())
