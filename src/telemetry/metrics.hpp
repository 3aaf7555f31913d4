#pragma once
// In-process metrics: labelled counters, gauges and latency histograms kept in a Registry, and
// the Prometheus text exposition (format 0.0.4) of a registry snapshot.
//
// Thread safety: a Counter or Gauge handle may be updated from any thread without a lock (one
// atomic operation per update). Registry operations may be called from any thread; each of the
// registry's maps has its own mutex, taken only for registration, help texts and snapshots.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvora::telemetry {

// Label pairs kept sorted by label name; a name occurs at most once.
class Labels {
  public:
    using Pair = std::pair<std::string, std::string>;

    Labels() = default;

    // The labels with (name, value) added; an existing pair of that name takes the new value.
    [[nodiscard]] Labels with(std::string_view name, std::string_view value) const&;
    [[nodiscard]] Labels with(std::string_view name, std::string_view value) &&;

    const std::vector<Pair>& pairs() const { return pairs_; }
    bool empty() const { return pairs_.empty(); }

    friend bool operator==(const Labels&, const Labels&) = default;
    // Pair by pair, label name first and then value, by bytes; a prefix sorts first.
    friend bool operator<(const Labels& a, const Labels& b) { return a.pairs_ < b.pairs_; }

  private:
    void put(std::string_view name, std::string_view value);
    std::vector<Pair> pairs_;
};

// Metric name plus labels: the identity of one sample in the registry.
struct MetricKey {
    std::string name;
    Labels labels;

    friend bool operator==(const MetricKey&, const MetricKey&) = default;
};

struct MetricKeyHash {
    std::size_t operator()(const MetricKey& key) const noexcept;
};

// Monotonic unsigned 64-bit counter (wraps modulo 2^64 like any atomic fetch-add).
class Counter {
  public:
    explicit Counter(MetricKey key) : key_(std::move(key)) {}
    void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
    void add(std::uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }
    const MetricKey& key() const { return key_; }

  private:
    MetricKey key_;
    std::atomic<std::uint64_t> value_{0};
};

// Signed 64-bit gauge.
class Gauge {
  public:
    explicit Gauge(MetricKey key) : key_(std::move(key)) {}
    void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
    void add(std::int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
    std::int64_t get() const { return value_.load(std::memory_order_relaxed); }
    const MetricKey& key() const { return key_; }

  private:
    MetricKey key_;
    std::atomic<std::int64_t> value_{0};
};

inline constexpr std::size_t HISTOGRAM_BUCKETS = 11;

// Upper bounds of the histogram buckets in seconds: 1 ns up to 10 s by powers of ten.
inline constexpr std::array<double, HISTOGRAM_BUCKETS> HISTOGRAM_BOUNDS_SECONDS = {
    1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1.0, 10.0};

// Latency histogram in nanoseconds. Plain value; LabeledHistogram adds the lock.
struct Histogram {
    std::string name;
    std::uint64_t count = 0;
    std::uint64_t sum_ns = 0;
    std::uint64_t min_ns = UINT64_MAX;
    std::uint64_t max_ns = 0;
    // Counts per range (not cumulative): bucket i holds observations above bound i-1 up to and
    // including bound i. Observations above the last bound (10 s) are counted in the last
    // bucket too, so the bucket counts always add up to `count`.
    std::array<std::uint64_t, HISTOGRAM_BUCKETS> buckets{};

    // Records one observation; count and sum saturate instead of wrapping.
    void observe(std::uint64_t ns);
};

// A histogram under a mutex, registered under a metric key.
class LabeledHistogram {
  public:
    explicit LabeledHistogram(MetricKey key);
    void observe(std::uint64_t ns);
    // The key and a copy of the histogram, taken under the lock.
    std::pair<MetricKey, Histogram> snapshot() const;
    const MetricKey& key() const { return key_; }

  private:
    MetricKey key_;
    mutable std::mutex mutex_;  // guards histogram_
    Histogram histogram_;
};

// A point-in-time copy of a registry. Not atomic across the four sections.
struct RegistrySnapshot {
    std::vector<std::pair<MetricKey, std::uint64_t>> counters;
    std::vector<std::pair<MetricKey, std::int64_t>> gauges;
    std::vector<std::pair<MetricKey, Histogram>> histograms;
    std::vector<std::pair<std::string, std::string>> help;
};

class Registry {
  public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The shared counter for (name, labels), created at 0 on first request; the same key always
    // yields the same counter.
    std::shared_ptr<Counter> counter(std::string_view name, const Labels& labels = {});
    std::shared_ptr<Gauge> gauge(std::string_view name, const Labels& labels = {});
    std::shared_ptr<LabeledHistogram> histogram(std::string_view name, const Labels& labels = {});
    // Stores or replaces the help text of a metric name.
    void set_help(std::string_view name, std::string_view help);

    // Copies the four maps, one at a time, each under its own mutex.
    RegistrySnapshot snapshot() const;

  private:
    template <typename T>
    using Map = std::unordered_map<MetricKey, std::shared_ptr<T>, MetricKeyHash>;

    mutable std::mutex counters_mutex_;  // guards counters_
    Map<Counter> counters_;
    mutable std::mutex gauges_mutex_;  // guards gauges_
    Map<Gauge> gauges_;
    mutable std::mutex histograms_mutex_;  // guards histograms_
    Map<LabeledHistogram> histograms_;
    mutable std::mutex help_mutex_;  // guards help_
    std::unordered_map<std::string, std::string> help_;
};

// The process-wide registry of the protocol subsystems, created on first use. The admin
// endpoint renders the bridge's own registry, not this one.
Registry& DEFAULT_REGISTRY();

// Prometheus text exposition of a snapshot: families ordered by name, samples by labels.
std::string render_prometheus(const RegistrySnapshot& snapshot);

// {name="value",...} with escaped values; nothing for no labels.
std::string render_labels(const Labels& labels);
// {name="value",...,le="<le>"}; `le` is written as given.
std::string render_labels_with_extra(const Labels& labels, std::string_view le);
// Backslash, double quote and line feed escaped as \\, \" and \n.
std::string escape_label_value(std::string_view text);

// The "le" text of a bucket bound: "1e-09" style for powers of ten, else the shortest decimal.
std::string bucket_bound_text(double bound);
// A non-negative double in positional notation with the fewest digits that read back to the
// same value ("0" for zero, no exponent, no trailing ".0").
std::string format_positional(double value);

}  // namespace halvora::telemetry
