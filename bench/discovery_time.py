#!/usr/bin/env python3
"""Discovery time: from process start until both sides have discovered each other.

Two modes, each measured round after round with the Cyclone DDS pair (cc) as the anchor of the
same run; every other pair is printed beside it with its ratio to the anchor's median.

participants (default): two participant processes start at the same moment and the time runs
    from just before the first start until each has printed the other's participant on
    standard output. Our side is `halvora-dds participants` (`participant <24 hex> vendor ..`
    on stdout, `guid <24 hex>` on stderr); the peers' side is `--role participant`
    (`participant <24 hex>` on stdout, `guid <24 hex>` on stderr). Pairs: cc (anchor), hh (ours
    with ours), hc (ours with Cyclone), ff, hf, cf. The start order alternates from round to
    round, so that neither side of a mixed pair always gets the head start.

topics: a reader and a writer process start at the same moment on a fresh topic and the time
    runs until both have printed `matched 1` on standard error. Pairs (reader, writer): cc
    (anchor), ff, cf, fc.

Speaks DDS, so it must run inside the test network namespace:

    scripts/netns.sh bench/discovery_time.py [--mode participants|topics] [--rounds N]
        [--build build/dev] [--pairs cc,hh,hc]
"""

import argparse
import os
import re
import selectors
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUID_LINE = re.compile(rb"^guid ([0-9a-f]{24})$", re.M)


def peers_dir(build):
    return os.path.join(build, "tests", "interop", "peers")


def topic_pairs(build):
    def peer(stack, role, topic, domain):
        cmd = [os.path.join(peers_dir(build), stack + "_peer"), "--role", role, "--topic", topic,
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


def participant_pairs(build):
    def side(stack, domain):
        if stack == "halvora":
            return [os.path.join(build, "bin", "halvora-dds"), "participants",
                    "--domain", str(domain), "--seconds", "30"]
        return [os.path.join(peers_dir(build), stack + "_peer"), "--role", "participant",
                "--domain", str(domain), "--seconds", "30"]

    def stacks(a, b):
        return lambda _topic, domain: (side(a, domain), side(b, domain))

    # The first entry is the anchor.
    return {
        "cc": stacks("cyclone", "cyclone"),
        "hh": stacks("halvora", "halvora"),
        "hc": stacks("halvora", "cyclone"),
        "ff": stacks("fastdds", "fastdds"),
        "hf": stacks("halvora", "fastdds"),
        "cf": stacks("cyclone", "fastdds"),
    }


def matched_topic(outs, errs):
    """Topic mode: every process printed `matched 1` on stderr."""
    return all(b"\nmatched 1\n" in b"\n" + e for e in errs)


def matched_participants(outs, errs):
    """Participant mode: each process printed the other's participant on stdout."""
    guids = []
    for e in errs:
        m = GUID_LINE.search(e)
        if not m:
            return False
        guids.append(m.group(1))
    for i, out in enumerate(outs):
        for j, g in enumerate(guids):
            if i != j and not re.search(rb"^participant " + g + rb"(?: |$)", out, re.M):
                return False
    return True


def only_loopback():
    return sorted(os.listdir("/sys/class/net")) == ["lo"]


def one_round(commands, done, timeout_s):
    """Returns the seconds until done(stdouts, stderrs) holds, or None on timeout."""
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL) for c in commands]
    outs = [b""] * len(procs)
    errs = [b""] * len(procs)
    for i, p in enumerate(procs):
        for stream, buf in ((p.stdout, outs), (p.stderr, errs)):
            os.set_blocking(stream.fileno(), False)
            sel.register(stream, selectors.EVENT_READ, (i, buf))
    result = None
    deadline = t0 + timeout_s
    try:
        while True:
            # Checked before the clock is read again: the time is that of the read that
            # completed the picture, not of a later wake-up.
            if done(outs, errs):
                result = time.monotonic() - t0
                break
            left = deadline - time.monotonic()
            if left <= 0 or not sel.get_map():
                break
            for key, _ in sel.select(left):
                i, buf = key.data
                chunk = key.fileobj.read() or b""
                if not chunk:
                    sel.unregister(key.fileobj)
                    continue
                buf[i] += chunk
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
            p.stdout.close()
            p.stderr.close()
        sel.close()
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"),
                    help="build directory holding bin/halvora-dds and tests/interop/peers "
                         "(default build/dev)")
    ap.add_argument("--mode", choices=("participants", "topics"), default="participants")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--pairs", default=None,
                    help="comma-separated, anchor cc always runs (default: participants "
                         "cc,hh,hc; topics cc)")
    ap.add_argument("--domain", type=int, default=90)
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds per round")
    args = ap.parse_args()

    if not only_loopback():
        sys.exit("discovery_time: speaks DDS, run it under scripts/netns.sh")
    participants = args.mode == "participants"
    table = participant_pairs(args.build) if participants else topic_pairs(args.build)
    done = matched_participants if participants else matched_topic
    requested = args.pairs if args.pairs is not None else ("cc,hh,hc" if participants else "cc")
    wanted = ["cc"] + [p for p in requested.split(",") if p and p != "cc"]
    for name in wanted:
        if name not in table:
            sys.exit(f"discovery_time: unknown pair {name} for --mode {args.mode}; "
                     f"known: {', '.join(table)}")

    # Rounds alternate between the pairs so that a slow spell of the machine hits all alike.
    times = {name: [] for name in wanted}
    failures = {name: 0 for name in wanted}
    for r in range(args.rounds):
        for name in wanted:
            topic = f"discovery_{name}_{os.getpid()}_{r}"
            commands = table[name](topic, args.domain)
            if participants and r % 2 == 1:
                commands = commands[::-1]
            t = one_round(commands, done, args.timeout)
            if t is None:
                failures[name] += 1
            else:
                times[name].append(t * 1000.0)

    if participants:
        print(f"participant discovery time, process start until each side printed the other's "
              f"participant, {args.rounds} rounds per pair, both started together (ms)")
    else:
        print(f"discovery time, process start to both sides matched, {args.rounds} rounds per "
              f"pair, reader and writer started together (ms)")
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
