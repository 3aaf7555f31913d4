#!/usr/bin/env python3
"""DDS <-> MQTT bridging: our daemon beside a baseline bridge and the broker's direct ceiling.

In one run, on one Mosquitto broker (127.0.0.1, a free port, started here):

    ours       build/<preset>/bin/halvora-mqtt-bridged with 10 routes (5 out, 5 in)
    baseline   bench_bridge_baseline: Cyclone DDS reader -> mosquitto_publish, and a
               libmosquitto message callback -> dds_write, with the same 10 routes
    direct     a libmosquitto publisher straight to a libmosquitto subscriber: what the broker
               moves without any bridge, the ceiling of both directions

Both directions (DDS -> MQTT: a Cyclone writer, then the bridge, then a libmosquitto
subscriber; MQTT -> DDS: a libmosquitto publisher, then the bridge, then a Cyclone reader),
MQTT QoS 0 (best-effort DDS routes) and QoS 1 (reliable ones), 64 B and 1 KiB messages.
The type is the keyless bench::Msg, as most topics are (every ROS 2 topic among them); --keyed
runs everything (our routes, the baseline, the peers) on the keyed bench::KeyedMsg instead.
Every message carries a sequence number and its send time (bench/bridge_bench_support.hpp);
the consumer counts distinct ones (loss = sent - distinct) and the latency of each.
A path that delivers nothing (its DDS endpoints never match, or nothing arrives within
--grace seconds after the producer is done) is stopped, listed as failed with the reason, and
counts as nothing delivered.

    throughput  the producer sends as fast as it is let for --seconds; the rate is counted at
                the consumer, from its first message to its last
    latency     --count messages paced at --rate per second; p50/p99 at the consumer
    RSS         peak RSS of the bridge process (/usr/bin/time) in the paced run, and the peak
                under the throughput load beside it

Targets (ours): throughput >= 1.3 x baseline and >= 0.9 x direct; nothing lost at QoS 1;
paced p50 <= 0.8 x baseline; RSS <= 16 MB.

Speaks DDS, so it runs inside the test network namespace, on a release build:

    cmake --preset release
    cmake --build --preset release -j2 --target halvora-mqtt-bridged bench_bridge_baseline bench_bridge_peer
    scripts/netns.sh bench/bridge_perf.py [--build build/release] [--seconds 4] [--rate 1000]
                                          [--count 3000] [--rounds 1] [--keyed]
"""

import argparse
import contextlib
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# Shares dds_perf's process wrapper; leaves no __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dds_perf import CYCLONE_LO, Proc, only_loopback  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUTES = 5  # of each direction; traffic goes over the first of each


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_line(read, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in read():
            return True
        time.sleep(0.02)
    return False


def start_broker(tmp):
    port = free_port()
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        # set_tcp_nodelay: without it the broker's writes of 1 KiB QoS 0 messages wait on
        # Nagle's algorithm and the subscriber's delayed ACK (20 ms p50 even without a bridge).
        f.write(f"listener {port} 127.0.0.1\nset_tcp_nodelay true\npersistence false\n"
                f"allow_anonymous true\nmax_queued_messages 1000000\n"
                f"log_dest file {tmp}/mosquitto.log\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return broker, port
        except OSError:
            time.sleep(0.05)
    broker.kill()
    sys.exit("bridge_perf: mosquitto did not start")


def ours_config(path, domain, port, admin_port, qos, keyed, route_metrics=True):
    # The routes say nothing of keys: the bridge takes the key kind of the peers it meets.
    reliability = "reliable" if qos else "best_effort"
    dds_type = "bench::KeyedMsg" if keyed else "bench::Msg"
    routes = []
    for d in ("out", "in"):
        for i in range(ROUTES):
            routes.append(f"  - dds_name: bench_{d}_{i}\n    dds_type: {dds_type}\n"
                          f"    mqtt_topic: \"bench/{d}/{i}\"\n    direction: {d}\n"
                          f"    mqtt_qos: {qos}\n    qos:\n      reliability: {reliability}\n")
    with open(path, "w") as f:
        f.write(f"domain: {domain}\nmqtt:\n  broker_url: mqtt://127.0.0.1:{port}\n"
                f"  client_id: bench-bridge\nmetrics:\n  enabled: true\n"
                f"  routes: {'true' if route_metrics else 'false'}\n"
                f"  address: 127.0.0.1:{admin_port}\ntopics:\n" + "".join(routes))


class Bench:
    def __init__(self, args, tmp, port):
        self.args, self.tmp, self.port = args, tmp, port
        self.env = dict(os.environ, CYCLONEDDS_URI="file://" + CYCLONE_LO)
        self.peer = os.path.join(args.build, "bench", "bridge", "bench_bridge_peer")
        self.baseline = os.path.join(args.build, "bench", "bridge", "bench_bridge_baseline")
        self.ours = os.path.join(args.build, "bin", "halvora-mqtt-bridged")
        self.serial = 0
        self.keyed = ["--keyed"] if args.keyed else []
        self.failures = []  # (case, reason)

    def start_bridge(self, kind, qos, tag):
        if kind == "direct":
            return None
        if kind in ("ours", "ours_off"):
            config = os.path.join(self.tmp, f"{tag}.yaml")
            ours_config(config, self.args.domain, self.port, free_port(), qos, self.args.keyed,
                        route_metrics=kind == "ours")
            p = Proc([self.ours, "--config", config], self.tmp, tag, self.env)
            ready = wait_line(p.err, "[halvora-mqtt-bridged] running", 15)
        else:
            cmd = [self.baseline, "--domain", str(self.args.domain), "--port", str(self.port)] + \
                self.keyed
            for d in ("out", "in"):
                for i in range(ROUTES):
                    cmd += ["--route", f"{d},bench_{d}_{i},bench/{d}/{i},{qos}"]
            p = Proc(cmd, self.tmp, tag, self.env)
            ready = wait_line(p.out, "running", 15)
        if not ready:
            p.stop()
            raise RuntimeError(f"{kind} bridge did not start: {p.err()[-400:]}")
        return p

    def run(self, kind, direction, qos, size, paced):
        """One case; returns a dict of figures (None values where nothing came)."""
        self.serial += 1
        tag = f"{self.serial:03d}_{kind}_{direction}_q{qos}_{size}_{'lat' if paced else 'tp'}"
        a = self.args
        if kind == "direct":
            topic_in = topic_out = "bench/direct"
        else:
            topic_in, topic_out = ("bench_out_0", "bench/out/0") if direction == "d2m" else \
                ("bench/in/0", "bench_in_0")
        to_mqtt = kind == "direct" or direction == "d2m"
        from_mqtt = kind == "direct" or direction == "m2d"
        common = ["--qos", str(qos), "--domain", str(a.domain), "--port", str(self.port),
                  "--match-seconds", str(a.match_seconds)] + self.keyed
        load = ["--rate", str(a.rate), "--count", str(a.count)] if paced else \
            ["--seconds", str(a.seconds)]
        out = {"sent": None, "rss": None, "rate": None, "lost": None, "p50": None, "p99": None,
               "dup": None, "malformed": None}
        bridge = consumer = producer = None
        failure = None
        try:
            bridge = self.start_bridge(kind, qos, tag + "_bridge")
            consumer = Proc([self.peer, "mqtt-sub" if to_mqtt else "dds-sub", "--topic", topic_out,
                             "--max-seconds", str(a.seconds + a.count / a.rate + 90)] + common,
                            self.tmp, tag + "_consumer", self.env)
            if not wait_line(consumer.out, "ready", a.match_seconds + 5):
                failure = f"consumer not ready: {last_words(consumer)}"
            else:
                time.sleep(0.5)
                producer = Proc([self.peer, "mqtt-pub" if from_mqtt else "dds-pub", "--topic",
                                 topic_in, "--size", str(size)] + load + common,
                                self.tmp, tag + "_producer", self.env)
                if not producer.wait(a.seconds + a.count / a.rate + a.match_seconds + 120):
                    failure = "producer did not finish"
                elif producer.rc != 0 or "sent " not in producer.out():
                    failure = f"producer failed: {last_words(producer)}"
                elif not wait_line(consumer.out, "receiving", a.grace):
                    failure = f"nothing arrived within {a.grace:g} s after the producer was done"
                else:
                    # It ends by itself once nothing more comes.
                    consumer.wait(a.seconds + a.count / a.rate + 120)
        except RuntimeError as e:
            failure = str(e)
        finally:
            for p in (producer, consumer, bridge):
                if p is not None:
                    p.stop()
        if bridge is not None and bridge.rss_kb:
            out["rss"] = bridge.rss_kb / 1024
        if producer is not None:
            for line in producer.out().splitlines():
                if line.startswith("sent "):
                    out["sent"] = int(line.split()[1])
        res = {}
        if consumer is not None:
            for line in consumer.out().splitlines():
                if line.startswith("result "):
                    f = line.split()[1:]
                    res = {f[i]: float(f[i + 1]) for i in range(0, len(f) - 1, 2)}
        if res:
            out["dup"], out["malformed"] = int(res["dup"]), int(res["malformed"])
        if res and out["sent"] is not None:
            got = int(res["distinct"])
            out["lost"] = out["sent"] - got
            span = (res["last_ns"] - res["first_ns"]) / 1e9
            out["rate"] = (res["received"] - 1) / span if span > 0 and got > 1 else None
            if got:
                out["p50"], out["p99"] = res["p50_us"], res["p99_us"]
        if failure is None and not res:
            failure = f"no result from the consumer: {last_words(consumer)}"
        if out["malformed"]:
            note = f"{out['malformed']} malformed messages (a body of the other layout?)"
            failure = note if failure is None else f"{failure}; {note}"
        out["failed"] = failure is not None
        if failure is not None:
            if bridge is not None and kind != "direct":
                complaints = [line for line in bridge.err().splitlines()
                              if any(w in line.lower() for w in ("error", "warn", "fail"))]
                if complaints:
                    failure += f"; bridge: {' | '.join(complaints[-2:])[-300:]!r}"
            print(f"  {tag}: FAILED: {failure}", flush=True)
            self.failures.append((tag, failure))
            # A path that failed delivered nothing that counts: no rate, no latency.
            out["rate"] = out["p50"] = out["p99"] = None
            if out["lost"] is None and out["sent"]:
                out["lost"] = out["sent"]
        return out


def last_words(proc):
    return repr(proc.err().strip()[-300:]) if proc is not None else "''"


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def worst(values):
    values = [v for v in values if v is not None]
    return max(values) if values else None


def fmt(v, pattern=".0f"):
    return "-" if v is None else format(v, pattern)


def failed(runs):
    return bool(runs) and all(r["failed"] for r in runs)


def cell(runs, v, pattern=".0f"):
    """A figure, or FAIL where every run of that path delivered nothing."""
    return "FAIL" if failed(runs) else fmt(v, pattern)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--seconds", type=float, default=4, help="sending time per throughput case")
    ap.add_argument("--rate", type=float, default=1000, help="paced messages per second")
    ap.add_argument("--count", type=int, default=3000, help="paced messages per latency case")
    ap.add_argument("--rounds", type=int, default=1, help="runs per case (median)")
    ap.add_argument("--domain", type=int, default=93)
    ap.add_argument("--keyed", action="store_true",
                    help="the keyed bench::KeyedMsg everywhere instead of the keyless bench::Msg")
    ap.add_argument("--match-seconds", type=float, default=15,
                    help="how long a DDS producer or consumer waits for its first match")
    ap.add_argument("--grace", type=float, default=10,
                    help="how long after the producer is done the first message may take")
    ap.add_argument("--only", default="", help="comma-separated case filter, e.g. d2m,q1,64")
    ap.add_argument("--metrics-cost", action="store_true",
                    help="also run ours with per-route metrics off and print what they cost")
    ap.add_argument("--keep", action="store_true",
                    help="keep the programs' output (printed directory) for a look afterwards")
    args = ap.parse_args()
    if not only_loopback():
        sys.exit("bridge_perf: speaks DDS, run it under scripts/netns.sh")
    for rel in ("bin/halvora-mqtt-bridged", "bench/bridge/bench_bridge_baseline",
                "bench/bridge/bench_bridge_peer"):
        if not os.access(os.path.join(args.build, rel), os.X_OK):
            sys.exit(f"bridge_perf: {args.build}/{rel} missing; build the targets named in --help")
    filters = [f for f in args.only.split(",") if f]

    cases = [(d, q, s) for d in ("d2m", "m2d") for q in (0, 1) for s in (64, 1024)
             if all(f in (d, f"q{q}", str(s)) for f in filters)]
    names = {"d2m": "DDS->MQTT", "m2d": "MQTT->DDS"}
    results = {}
    keep = contextlib.nullcontext(tempfile.mkdtemp(prefix="bridge_perf_")) if args.keep else None
    with keep or tempfile.TemporaryDirectory(prefix="bridge_perf_") as tmp:
        if args.keep:
            print(f"output of every program in {tmp}")
        broker, port = start_broker(tmp)
        try:
            bench = Bench(args, tmp, port)
            # The broker's ceiling is measured right beside each case, not once for all: the
            # machine drifts between cases more than within one.
            kinds = ("direct", "ours", "baseline") + (("ours_off",) if args.metrics_cost else ())
            for paced in (False, True):
                for d, q, s in cases:
                    runs = {k: [] for k in kinds}
                    for _ in range(args.rounds):
                        for kind in kinds:
                            runs[kind].append(bench.run(kind, d, q, s, paced))
                    results[(d, q, s, paced)] = runs
        finally:
            broker.terminate()
            broker.wait(10)

    missed = []
    failures = bench.failures
    load = os.getloadavg()
    type_name = "keyed bench::KeyedMsg" if args.keyed else "keyless bench::Msg"
    print(f"Bridge throughput, {type_name}, {args.seconds:g} s per case, {args.rounds} round(s), "
          f"median; one Mosquitto on 127.0.0.1; load average {load[0]:.1f}")
    print(f"{'case':<24} {'ours':>9} {'baseline':>9} {'direct':>9} | {'x base':>6} "
          f"{'x direct':>8} | {'lost ours/base/direct':>22} | {'peak RSS MB ours/base':>21}")
    for d, q, s in cases:
        runs = results[(d, q, s, False)]
        dr = runs["direct"]
        o, b, c = (med(r["rate"] for r in x) for x in (runs["ours"], runs["baseline"], dr))
        lost = [worst(r["lost"] for r in x) for x in (runs["ours"], runs["baseline"], dr)]
        rss = [worst(r["rss"] for r in x) for x in (runs["ours"], runs["baseline"])]
        xb = o / b if o and b else None
        xd = o / c if o and c else None
        name = f"{names[d]} QoS {q} {s} B"
        if failed(runs["ours"]):
            missed.append(f"{name}: ours delivered nothing (failed, listed above)")
        elif xb is None or xb < 1.3:
            # Where the baseline already runs near what the broker moves without a bridge,
            # 1.3 x baseline lies beyond that ceiling: say so beside the miss.
            above = f"; 1.3 x baseline is {1.3 * b / c:.2f} x direct" if b and c else ""
            missed.append(f"{name}: {fmt(xb, '.2f')} x baseline (target >= 1.3{above})")
        if not failed(runs["ours"]) and (xd is None or xd < 0.9):
            missed.append(f"{name}: {fmt(xd, '.2f')} x direct (target >= 0.9)")
        if not failed(runs["ours"]) and q == 1 and lost[0] != 0:
            missed.append(f"{name}: ours lost {fmt(lost[0])} at QoS 1 (target 0)")
        print(f"{name + ' msg/s':<24} {cell(runs['ours'], o):>9} {cell(runs['baseline'], b):>9} "
              f"{cell(dr, c):>9} | {fmt(xb, '.2f'):>6} "
              f"{fmt(xd, '.2f'):>8} | {'/'.join(fmt(x) for x in lost):>22} | "
              f"{'/'.join(fmt(x, '.1f') for x in rss):>21}")

    print(f"\nPaced latency, {args.count} messages at {args.rate:g}/s, at the consumer")
    print(f"{'case':<24} {'p50 us ours/base/direct':>26} {'p99 us ours/base/direct':>26} | "
          f"{'p50 x base':>10} | {'lost ours/base':>14} | {'RSS MB ours/base':>16}")
    for d, q, s in cases:
        runs = results[(d, q, s, True)]
        dr = runs["direct"]
        p50 = [med(r["p50"] for r in x) for x in (runs["ours"], runs["baseline"], dr)]
        p99 = [med(r["p99"] for r in x) for x in (runs["ours"], runs["baseline"], dr)]
        lost = [worst(r["lost"] for r in x) for x in (runs["ours"], runs["baseline"])]
        rss = [worst(r["rss"] for r in x) for x in (runs["ours"], runs["baseline"])]
        xb = p50[0] / p50[1] if p50[0] and p50[1] else None
        name = f"{names[d]} QoS {q} {s} B"
        if failed(runs["ours"]):
            missed.append(f"{name}: ours delivered nothing paced (failed, listed above)")
        else:
            if xb is None or xb > 0.8:
                missed.append(f"{name}: paced p50 {fmt(xb, '.2f')} x baseline (target <= 0.8)")
            if q == 1 and lost[0] != 0:
                missed.append(f"{name}: ours lost {fmt(lost[0])} paced at QoS 1 (target 0)")
            if rss[0] is None or rss[0] > 16:
                missed.append(f"{name}: ours RSS {fmt(rss[0], '.1f')} MB paced (target <= 16)")
        paths = (runs["ours"], runs["baseline"], dr)
        print(f"{name:<24} {'/'.join(cell(r, x, '.1f') for r, x in zip(paths, p50)):>26} "
              f"{'/'.join(cell(r, x, '.1f') for r, x in zip(paths, p99)):>26} | "
              f"{fmt(xb, '.2f'):>10} | "
              f"{'/'.join(fmt(x) for x in lost):>14} | {'/'.join(fmt(x, '.1f') for x in rss):>16}")

    if args.metrics_cost:
        print("\nPer-route metrics on (the default) against off, same run")
        print(f"{'case':<24} {'msg/s on':>9} {'msg/s off':>9} {'on/off':>6} | "
              f"{'paced p50 us on/off':>20} {'on/off':>6}")
        for d, q, s in cases:
            tp, lat = results[(d, q, s, False)], results[(d, q, s, True)]
            on, off = (med(r["rate"] for r in tp[k]) for k in ("ours", "ours_off"))
            p_on, p_off = (med(r["p50"] for r in lat[k]) for k in ("ours", "ours_off"))
            x = on / off if on and off else None
            xp = p_on / p_off if p_on and p_off else None
            name = f"{names[d]} QoS {q} {s} B"
            if x is None or x < 0.95:
                missed.append(f"{name}: with route metrics {fmt(x, '.2f')} x the throughput "
                              "without (target >= 0.95)")
            print(f"{name:<24} {fmt(on):>9} {fmt(off):>9} {fmt(x, '.2f'):>6} | "
                  f"{fmt(p_on, '.1f') + '/' + fmt(p_off, '.1f'):>20} {fmt(xp, '.2f'):>6}")

    print("\ntargets: throughput >= 1.3 x baseline and >= 0.9 x direct, 0 lost at QoS 1, "
          "paced p50 <= 0.8 x baseline, RSS (paced) <= 16 MB")
    if failures:
        print(f"\n{len(failures)} path(s) FAILED, counted as nothing delivered:")
        for tag, reason in failures:
            print(f"  {tag}: {reason}")
    if missed:
        print("targets NOT met:")
        for m in missed:
            print("  " + m)
        return 1
    if failures:
        return 1
    print("targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
