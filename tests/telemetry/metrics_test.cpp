/*
 * Tests the telemetry library end to end. They cover label sets, label escaping, number
 * formatting, histogram bucketing, and the exact Prometheus text rendered from a registry
 * snapshot. They also check that the protocol metric sets appear in the default registry, that
 * concurrent updates lose nothing, and how events keep their attributes. Two tests also pipe the
 * rendered text through `promtool check metrics` by way of `run_process`, so that external checker
 * must be on PATH.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/event.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/protocol_metrics.hpp"
#include "support.hpp"

using namespace halvora::telemetry;

namespace {

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs `promtool check metrics` on `text` and returns its exit status and output.
CommandResult promtool_check(const std::string& text) {
    // The text goes to promtool's standard input; no file is written.
    auto r = halvora::test_support::run_process({"promtool", "check", "metrics"}, text);
    // If promtool cannot be started, the status is -1 and the start error becomes the output, so
    // the caller's expectation fails and shows why.
    if (!r) return {-1, r.error()};
    return {r->exit_code, r->out + r->err};
}

}  // namespace

// `with` returns a new set kept sorted by name. Adding an existing name replaces its value, so
// "app" ends as "y" in the first of three slots.
TEST(Labels, WithKeepsPairsSortedAndReplacesByName) {
    const Labels l = Labels{}.with("zone", "b").with("app", "x").with("mid", "1").with("app", "y");
    const std::vector<Labels::Pair> expected = {{"app", "y"}, {"mid", "1"}, {"zone", "b"}};
    EXPECT_EQ(l.pairs(), expected);
    const Labels base = Labels{}.with("a", "1");
    const Labels extended = base.with("b", "2");  // the original stays as it was
    EXPECT_EQ(base.pairs().size(), 1u);
    EXPECT_EQ(extended.pairs().size(), 2u);
}

TEST(PrometheusText, EscapingAndLabelRendering) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only the double quote, the backslash and the newline are escaped. The empty string renders
    // as empty.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"line\nfeed", "line\\nfeed"},
        {"tab\tand\r", "tab\tand\r"},  // only the three characters are escaped
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escape_label_value(c.in), c.out);
    }
    EXPECT_EQ(render_labels(Labels{}), "");
    // Pairs render sorted by name, so "a" comes before "b" although it was added second.
    EXPECT_EQ(render_labels(Labels{}.with("b", "x").with("a", "q\"")), "{a=\"q\\\"\",b=\"x\"}");
    // The extra `le` pair is always appended last, after the sorted labels.
    EXPECT_EQ(render_labels_with_extra(Labels{}, "1e-09"), "{le=\"1e-09\"}");
    // The le text goes out as given, labels before it escaped.
    EXPECT_EQ(render_labels_with_extra(Labels{}.with("k", "\\"), "+Inf"),
              "{k=\"\\\\\",le=\"+Inf\"}");
}

TEST(PrometheusText, SumAndBoundNumberFormats) {
    struct Case {
        std::uint64_t ns;
        const char* text;
    };
    // Nanoseconds become seconds through a double product. The expected texts show positional
    // notation without an exponent, even for 1 ns or 100000 s, and they keep the double's
    // rounding: UINT64_MAX gives 18446744073.709553.
    const Case sums[] = {
        {0, "0"},
        {1, "0.000000001"},
        {3, "0.0000000030000000000000004"},  // 3 * 1e-9 is not the double nearest 3e-9
        {2'000'000, "0.002"},
        {1'000'000'000, "1"},
        {1'500'000'000, "1.5"},
        {123'456'789'012, "123.456789012"},
        {100'000'000'000'000, "100000"},
        {UINT64_MAX, "18446744073.709553"},
    };
    for (const auto& c : sums) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(format_positional(static_cast<double>(c.ns) * 1e-9), c.text);
    }
    // The standard bucket bounds always render in exponent form with a two-digit exponent. The
    // list holds one text per bound, from 1e-09 up to 1e+01.
    const char* fixed[] = {"1e-09", "1e-08", "1e-07", "1e-06", "1e-05", "1e-04",
                           "1e-03", "1e-02", "1e-01", "1e+00", "1e+01"};
    for (std::size_t i = 0; i < HISTOGRAM_BUCKETS; ++i) {
        EXPECT_EQ(bucket_bound_text(HISTOGRAM_BOUNDS_SECONDS[i]), fixed[i]);
    }
    // Values other than the standard bounds keep their shortest form: "2.5" and "0.25" without an
    // exponent, but "1e+100" with one.
    EXPECT_EQ(bucket_bound_text(0.0), "0");
    EXPECT_EQ(bucket_bound_text(2.5), "2.5");
    EXPECT_EQ(bucket_bound_text(1e100), "1e+100");
    EXPECT_EQ(bucket_bound_text(0.25), "0.25");
}

TEST(PrometheusText, SmallExamplesRenderByteForByte) {
    {
        Registry r;
        // An empty registry renders as an empty string. So does a help text for a name that has no
        // samples.
        EXPECT_EQ(render_prometheus(r.snapshot()), "");
        r.set_help("never_used", "help for a family without samples");
        EXPECT_EQ(render_prometheus(r.snapshot()), "");
    }
    {
        Registry r;
        r.set_help("a_total", "H");
        // A family renders as HELP, then TYPE, then its samples.
        r.counter("a_total", Labels{}.with("b", "x"))->add(7);
        EXPECT_EQ(render_prometheus(r.snapshot()),
                  "# HELP a_total H\n# TYPE a_total counter\na_total{b=\"x\"} 7\n");
    }
    {
        Registry r;
        // A gauge without labels renders without braces, and negative values appear as they are.
        r.gauge("g")->set(-5);
        EXPECT_EQ(render_prometheus(r.snapshot()), "# TYPE g gauge\ng -5\n");
    }
    {
        // Registered longer list first: the prefix must still come first.
        Registry r;
        r.counter("c_total", Labels{}.with("a", "1").with("b", "2"))->inc();
        // Registering a counter without touching it still makes a sample line, with value 0.
        r.counter("c_total", Labels{}.with("a", "1"));
        EXPECT_EQ(render_prometheus(r.snapshot()),
                  "# TYPE c_total counter\nc_total{a=\"1\"} 0\nc_total{a=\"1\",b=\"2\"} 1\n");
    }
    {
        // The same name and labels return the same handle, so both increments land on one counter
        // and the snapshot holds one entry.
        Registry r;
        auto first = r.counter("same_total", Labels{}.with("k", "v"));
        auto second = r.counter("same_total", Labels{}.with("k", "v"));
        EXPECT_EQ(first.get(), second.get());
        first->inc();
        second->inc();
        EXPECT_EQ(first->get(), 2u);
        EXPECT_EQ(r.snapshot().counters.size(), 1u);
    }
}

TEST(PrometheusText, HistogramWithOneObservationInTheTenMillisecondBucket) {
    RegistrySnapshot snap;
    Histogram h;
    h.name = "lat_seconds";
    // Bucket 7 is the 1e-02 bound, since index 0 is 1e-09. A 2,000,000 ns observation is 0.002 s,
    // which falls under 0.01 s.
    h.buckets[7] = 1;
    h.count = 1;
    h.sum_ns = 2'000'000;
    snap.histograms.emplace_back(MetricKey{"lat_seconds", {}}, h);
    // Bucket lines are cumulative: 0 before index 7, then 1 through +Inf, which equals the count.
    // With no labels, `_sum` and `_count` carry no braces.
    EXPECT_EQ(render_prometheus(snap),
              "# TYPE lat_seconds histogram\n"
              "lat_seconds_bucket{le=\"1e-09\"} 0\n"
              "lat_seconds_bucket{le=\"1e-08\"} 0\n"
              "lat_seconds_bucket{le=\"1e-07\"} 0\n"
              "lat_seconds_bucket{le=\"1e-06\"} 0\n"
              "lat_seconds_bucket{le=\"1e-05\"} 0\n"
              "lat_seconds_bucket{le=\"1e-04\"} 0\n"
              "lat_seconds_bucket{le=\"1e-03\"} 0\n"
              "lat_seconds_bucket{le=\"1e-02\"} 1\n"
              "lat_seconds_bucket{le=\"1e-01\"} 1\n"
              "lat_seconds_bucket{le=\"1e+00\"} 1\n"
              "lat_seconds_bucket{le=\"1e+01\"} 1\n"
              "lat_seconds_bucket{le=\"+Inf\"} 1\n"
              "lat_seconds_sum 0.002\n"
              "lat_seconds_count 1\n");
}

TEST(PrometheusText, CumulativeBucketsSaturate) {
    RegistrySnapshot snap;
    Histogram h;
    h.name = "h";
    // The running total of UINT64_MAX - 1 plus 5 would wrap. The test expects it to stick at
    // UINT64_MAX from the second bound through the last.
    h.buckets[0] = UINT64_MAX - 1;
    h.buckets[1] = 5;
    h.count = UINT64_MAX;
    snap.histograms.emplace_back(MetricKey{"h", {}}, h);
    const std::string text = render_prometheus(snap);
    EXPECT_NE(text.find("h_bucket{le=\"1e-08\"} 18446744073709551615\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("h_bucket{le=\"1e+01\"} 18446744073709551615\n"), std::string::npos);
}

TEST(Histogram, ObservationsLandInTheBucketOfTheirUpperBound) {
    struct Case {
        std::uint64_t ns;
        std::size_t bucket;
    };
    // Bucket i holds values up to 10^i ns, so 1 ns goes to bucket 0, 2 and 10 to bucket 1, 11 to
    // bucket 2, 1 s to bucket 9, and anything above 10 s to bucket 10.
    const Case cases[] = {
        {0, 0},
        {1, 0},  // exactly on a bound: that bound's bucket
        {2, 1},
        {10, 1},
        {11, 2},
        {1'000'000'000, 9},
        {1'000'000'001, 10},
        {10'000'000'000, 10},
        {UINT64_MAX, 10},  // above the last bound: kept in the last bucket
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        Histogram h;
        h.observe(c.ns);
        for (std::size_t i = 0; i < HISTOGRAM_BUCKETS; ++i) {
            EXPECT_EQ(h.buckets[i], i == c.bucket ? 1u : 0u) << "bucket " << i;
        }
        // A single observation sets both the minimum and the maximum to its value.
        EXPECT_EQ(h.min_ns, c.ns);
        EXPECT_EQ(h.max_ns, c.ns);
    }
    Histogram h;
    h.observe(UINT64_MAX);
    h.observe(5);
    // UINT64_MAX + 5 would wrap, so the sum stays at UINT64_MAX. The count still rises to 2 and
    // the minimum falls to 5.
    EXPECT_EQ(h.sum_ns, UINT64_MAX);  // saturates
    EXPECT_EQ(h.count, 2u);
    EXPECT_EQ(h.min_ns, 5u);
}

TEST(PrometheusText, FullRegistryIsAcceptedByPromtoolAndMatchesExactly) {
    Registry r;
    r.set_help("halvora_frames_total", "Frames seen");
    r.set_help("halvora_level", "A level that goes below zero");
    r.set_help("halvora_latency_seconds", "Latency");
    r.set_help("halvora_temperature", "Room temperature");
    r.counter("halvora_frames_total", Labels{}.with("dir", "in"))->add(42);
    r.counter("halvora_frames_total", Labels{}.with("dir", "out"))->add(7);
    // This label value mixes all three escaped characters with plain text.
    r.counter("halvora_frames_total", Labels{}.with("dir", "odd \"quoted\" \\ back\nline"))->inc();
    r.gauge("halvora_level")->set(-12);
    r.gauge("halvora_temperature", Labels{}.with("room", "lab"))->set(21);
    auto hist = r.histogram("halvora_latency_seconds", Labels{}.with("route", "a\"b"));
    // The three observations land in buckets 1 (3 ns), 7 (2 ms) and 10 (20 s, above the last
    // bound). The cumulative counts are therefore 1 from 1e-08, 2 from 1e-02, and 3 at 1e+01.
    hist->observe(3);
    hist->observe(2'000'000);
    hist->observe(20'000'000'000);
    const std::string text = render_prometheus(r.snapshot());
    // Families sort by name, not by the order of `set_help`. Samples sort by rendered labels:
    // "in", then "odd ...", then "out". The sum is 20,002,000,003 ns times 1e-9, printed as
    // 20.002000003000003.
    EXPECT_EQ(text,
              "# HELP halvora_frames_total Frames seen\n"
              "# TYPE halvora_frames_total counter\n"
              "halvora_frames_total{dir=\"in\"} 42\n"
              "halvora_frames_total{dir=\"odd \\\"quoted\\\" \\\\ back\\nline\"} 1\n"
              "halvora_frames_total{dir=\"out\"} 7\n"
              "# HELP halvora_latency_seconds Latency\n"
              "# TYPE halvora_latency_seconds histogram\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e-09\"} 0\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e-08\"} 1\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e-07\"} 1\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e-06\"} 1\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e-05\"} 1\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e-04\"} 1\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e-03\"} 1\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e-02\"} 2\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e-01\"} 2\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e+00\"} 2\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"1e+01\"} 3\n"
              "halvora_latency_seconds_bucket{route=\"a\\\"b\",le=\"+Inf\"} 3\n"
              "halvora_latency_seconds_sum{route=\"a\\\"b\"} 20.002000003000003\n"
              "halvora_latency_seconds_count{route=\"a\\\"b\"} 3\n"
              "# HELP halvora_level A level that goes below zero\n"
              "# TYPE halvora_level gauge\n"
              "halvora_level -12\n"
              "# HELP halvora_temperature Room temperature\n"
              "# TYPE halvora_temperature gauge\n"
              "halvora_temperature{room=\"lab\"} 21\n");
    // A nonzero status means promtool rejected the exposition format. Its output explains why.
    const CommandResult check = promtool_check(text);
    EXPECT_EQ(check.status, 0) << check.output;
    // The checker is a real one: broken exposition text does not pass.
    EXPECT_NE(promtool_check("halvora_broken{le=\"1\" 1\n").status, 0);
}

TEST(ProtocolMetrics, SetsAreCreatedOnceInTheDefaultRegistryWithTheirHelpTexts) {
    const RtpsMetrics& rtps = rtps_metrics();
    // `rtps_metrics` hands back the same object on every call.
    EXPECT_EQ(&rtps, &rtps_metrics());
    const DiscoveryMetrics& disc = discovery_metrics();
    rtps.heartbeats_sent->add(3);
    disc.participants_known->set(2);
    disc.sedp_updates_subscription->inc();
    // Asking the registry again yields the very handle of the set.
    EXPECT_EQ(
        DEFAULT_REGISTRY()
            .counter("dds_rtps_heartbeats_sent_total", Labels{}.with("writer_kind", "reliable"))
            .get(),
        rtps.heartbeats_sent.get());
    // The expected text is the whole default registry, so every set member shows up, even at 0.
    // Any other metric registered there in this process would change the text.
    const std::string text = render_prometheus(DEFAULT_REGISTRY().snapshot());
    EXPECT_EQ(
        text,
        "# HELP dds_discovery_endpoints_known Bekannte Endpoints (halvora-monitor-1.1 §2.4)\n"
        "# TYPE dds_discovery_endpoints_known gauge\n"
        "dds_discovery_endpoints_known{domain_id=\"0\",kind=\"reader\"} 0\n"
        "dds_discovery_endpoints_known{domain_id=\"0\",kind=\"writer\"} 0\n"
        "# HELP dds_discovery_participants_known Bekannte Participants (halvora-monitor-1.1 §2.4)\n"
        "# TYPE dds_discovery_participants_known gauge\n"
        "dds_discovery_participants_known{domain_id=\"0\"} 2\n"
        "# HELP dds_discovery_sedp_updates_total SEDP-Updates (halvora-monitor-1.1 §2.4)\n"
        "# TYPE dds_discovery_sedp_updates_total counter\n"
        "dds_discovery_sedp_updates_total{domain_id=\"0\",kind=\"publication\"} 0\n"
        "dds_discovery_sedp_updates_total{domain_id=\"0\",kind=\"subscription\"} 1\n"
        "# HELP dds_discovery_spdp_announcements_sent_total SPDP-Announcements "
        "(halvora-monitor-1.1 §2.4)\n"
        "# TYPE dds_discovery_spdp_announcements_sent_total counter\n"
        "dds_discovery_spdp_announcements_sent_total{domain_id=\"0\"} 0\n"
        "# HELP dds_discovery_type_lookups_total TypeLookup-Requests (halvora-monitor-1.1 §2.4)\n"
        "# TYPE dds_discovery_type_lookups_total counter\n"
        "dds_discovery_type_lookups_total{domain_id=\"0\"} 0\n"
        "# HELP dds_rtps_acknacks_received_total Acknacks received (halvora-monitor-1.1 §2.2)\n"
        "# TYPE dds_rtps_acknacks_received_total counter\n"
        "dds_rtps_acknacks_received_total{writer_kind=\"reliable\"} 0\n"
        "# HELP dds_rtps_fragmented_samples_total Fragmentierte Samples (halvora-monitor-1.1 "
        "§2.2)\n"
        "# TYPE dds_rtps_fragmented_samples_total counter\n"
        "dds_rtps_fragmented_samples_total{writer_kind=\"reliable\"} 0\n"
        "# HELP dds_rtps_heartbeats_sent_total Heartbeats sent (halvora-monitor-1.1 §2.2)\n"
        "# TYPE dds_rtps_heartbeats_sent_total counter\n"
        "dds_rtps_heartbeats_sent_total{writer_kind=\"reliable\"} 3\n"
        "# HELP dds_rtps_retransmits_total Retransmissions (halvora-monitor-1.1 §2.2)\n"
        "# TYPE dds_rtps_retransmits_total counter\n"
        "dds_rtps_retransmits_total{writer_kind=\"reliable\"} 0\n"
        "# HELP dds_rtps_samples_dropped_total Samples gedropped (halvora-monitor-1.1 §2.2)\n"
        "# TYPE dds_rtps_samples_dropped_total counter\n"
        "dds_rtps_samples_dropped_total{reason=\"history_limit\",writer_kind=\"reliable\"} 0\n"
        "# HELP dds_rtps_unknown_submessages_total Unbekannte Submessage-Kinds "
        "(halvora-monitor-1.1 §2.2)\n"
        "# TYPE dds_rtps_unknown_submessages_total counter\n"
        "dds_rtps_unknown_submessages_total{vendor_id=\"unknown\"} 0\n");
    const CommandResult check = promtool_check(text);
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST(Registry, ConcurrentUpdatesAndSnapshotsLoseNothing) {
    Registry r;
    // The handles are shared pointers; each worker captures copies of them and captures the
    // registry by reference.
    auto counter = r.counter("hits_total");
    auto gauge = r.gauge("level");
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 50'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&r, counter, gauge, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                counter->inc();
                // Threads 0 and 2 add 1 and threads 1 and 3 subtract 1, each 50,000 times, so the
                // gauge must end at 0.
                gauge->add(t % 2 == 0 ? 1 : -1);
                // Registration of fresh keys races with the updates and the snapshots.
                if (i % 5000 == 0) r.counter("hits_total", Labels{}.with("t", std::to_string(t)));
            }
        });
    }
    // These snapshots run while the workers are still updating and registering.
    for (int i = 0; i < 50; ++i)
        (void)r.snapshot();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter->get(), std::uint64_t{THREADS} * PER_THREAD);
    EXPECT_EQ(gauge->get(), 0);
    // Each thread adds one labelled key; repeats of it reuse that key. That gives 4 labelled keys
    // plus the unlabelled one, for 5.
    EXPECT_EQ(r.snapshot().counters.size(), 1u + THREADS);
}

TEST(Event, AttributesKeepTheOrderAddedIncludingRepeats) {
    const Event e = Event("user_writer.created", Level::Info, Component::Dcps)
                        .with_attr("topic", "a")
                        .with_attr("type", "T")
                        .with_attr("topic", "b");
    // Unlike Labels, attributes are a plain ordered list: a repeated name is kept as a second
    // entry, not replaced.
    const std::vector<Event::Attribute> expected = {{"topic", "a"}, {"type", "T"}, {"topic", "b"}};
    EXPECT_EQ(e.attributes, expected);
    EXPECT_EQ(e.name, "user_writer.created");
    const Event bare("qos.incompatible.offered", Level::Warning, Component::Discovery);
    EXPECT_TRUE(bare.attributes.empty());
    NullSink sink;
    Sink& as_sink = sink;
    // The call goes through the base `Sink` interface.
    as_sink.record(bare);  // accepted and discarded
    const std::pair<Component, const char*> texts[] = {
        {Component::Dcps, "dcps"},           {Component::Discovery, "discovery"},
        {Component::Rtps, "rtps"},           {Component::Security, "security"},
        {Component::Transport, "transport"}, {Component::User, "user"}};
    for (const auto& [c, text] : texts)
        EXPECT_EQ(to_text(c), text);
}
