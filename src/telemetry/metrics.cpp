/*
 * Implements the metrics registry and its Prometheus text output. Labels stay sorted by name, so
 * equal label sets compare and hash equal, and MetricKey, made of a name and labels, indexes each
 * registry map. Registry hands out shared handles created under a per-map mutex. snapshot copies
 * the maps one by one, taking histogram copies outside the map lock. render_prometheus groups the
 * snapshot by (name, kind), sorts samples by labels and writes HELP, TYPE and sample lines.
 * Histograms are written as cumulative buckets, a +Inf bucket, a sum in seconds and a count.
 */
#include "telemetry/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "common/fnv.hpp"

namespace halvora::telemetry {

// ---- Labels, keys ----------------------------------------------------------------------------

void Labels::put(std::string_view name, std::string_view value) {
    // Binary search keeps pairs_ sorted by name. A name already present has its value replaced, so
    // each name occurs once.
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), name,
                               [](const Pair& p, std::string_view n) { return p.first < n; });
    if (it != pairs_.end() && it->first == name) {
        it->second.assign(value);
    } else {
        pairs_.insert(it, Pair{std::string(name), std::string(value)});
    }
}

Labels Labels::with(std::string_view name, std::string_view value) const& {
    Labels copy = *this;
    copy.put(name, value);
    return copy;
}

// Called on a temporary, so Labels{}.with(...) chains reuse one vector instead of copying it.
Labels Labels::with(std::string_view name, std::string_view value) && {
    put(name, value);
    return std::move(*this);
}

// FNV-1a over the name and then each label name and value in sorted order. Equal keys therefore
// hash equal.
std::size_t MetricKeyHash::operator()(const MetricKey& key) const noexcept {
    std::uint64_t h = common::FNV1A64_OFFSET;
    auto mix = [&h](std::string_view text) {
        for (char c : text) {
            h ^= static_cast<std::uint8_t>(c);
            h *= common::FNV1A64_PRIME;
        }
        // A byte no text field holds at this place keeps ("ab","c") and ("a","bc") apart.
        h ^= 0xFFu;
        h *= common::FNV1A64_PRIME;
    };
    mix(key.name);
    for (const auto& [name, value] : key.labels.pairs()) {
        mix(name);
        mix(value);
    }
    return static_cast<std::size_t>(h);
}

// ---- Histogram ------------------------------------------------------------------------------

namespace {

// The same bounds as HISTOGRAM_BOUNDS_SECONDS in nanoseconds, index for index.
constexpr std::array<std::uint64_t, HISTOGRAM_BUCKETS> BOUNDS_NS = {
    1ULL,         10ULL,         100ULL,         1'000ULL,         10'000ULL,        100'000ULL,
    1'000'000ULL, 10'000'000ULL, 100'000'000ULL, 1'000'000'000ULL, 10'000'000'000ULL};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = a + b;
    // Unsigned addition wraps, so a sum smaller than an operand means overflow.
    return r < a ? UINT64_MAX : r;
}

}  // namespace

void Histogram::observe(std::uint64_t ns) {
    std::size_t i = 0;
    // An observation equal to a bound goes into that bucket. Example: 150 ns passes 1, 10 and 100
    // and stops at index 3 (1000 ns). The loop never passes the last index, so anything above 10 s
    // lands there.
    while (i + 1 < HISTOGRAM_BUCKETS && ns > BOUNDS_NS[i])
        ++i;
    buckets[i] = saturating_add(buckets[i], 1);
    count = saturating_add(count, 1);
    sum_ns = saturating_add(sum_ns, ns);
    // min_ns starts at UINT64_MAX, so the first observation sets it.
    min_ns = std::min(min_ns, ns);
    max_ns = std::max(max_ns, ns);
}

LabeledHistogram::LabeledHistogram(MetricKey key) : key_(std::move(key)) {
    // Snapshots copy histogram_, and they carry the metric name with it.
    histogram_.name = key_.name;
}

void LabeledHistogram::observe(std::uint64_t ns) {
    std::lock_guard lock(mutex_);
    histogram_.observe(ns);
}

std::pair<MetricKey, Histogram> LabeledHistogram::snapshot() const {
    std::lock_guard lock(mutex_);
    return {key_, histogram_};
}

// ---- Registry --------------------------------------------------------------------------------

namespace {

// The find and the emplace happen under one lock, so racing callers with equal keys receive the
// same handle.
template <typename T, typename MapT>
std::shared_ptr<T> get_or_create(std::mutex& mutex, MapT& map, std::string_view name,
                                 const Labels& labels) {
    MetricKey key{std::string(name), labels};
    std::lock_guard lock(mutex);
    auto it = map.find(key);
    if (it != map.end()) return it->second;
    auto handle = std::make_shared<T>(key);
    map.emplace(std::move(key), handle);
    return handle;
}

}  // namespace

// Returns the existing counter for an equal key. Labels are taken by value into the key.
std::shared_ptr<Counter> Registry::counter(std::string_view name, const Labels& labels) {
    return get_or_create<Counter>(counters_mutex_, counters_, name, labels);
}

std::shared_ptr<Gauge> Registry::gauge(std::string_view name, const Labels& labels) {
    return get_or_create<Gauge>(gauges_mutex_, gauges_, name, labels);
}

std::shared_ptr<LabeledHistogram> Registry::histogram(std::string_view name, const Labels& labels) {
    return get_or_create<LabeledHistogram>(histograms_mutex_, histograms_, name, labels);
}

void Registry::set_help(std::string_view name, std::string_view help) {
    std::lock_guard lock(help_mutex_);
    help_.insert_or_assign(std::string(name), std::string(help));
}

// Each section is taken under its own mutex, never two at once, so sections may reflect different
// moments.
RegistrySnapshot Registry::snapshot() const {
    RegistrySnapshot snap;
    {
        std::lock_guard lock(counters_mutex_);
        snap.counters.reserve(counters_.size());
        // Counter and gauge values are relaxed atomic loads, read while the map lock is held.
        for (const auto& [key, c] : counters_)
            snap.counters.emplace_back(key, c->get());
    }
    {
        std::lock_guard lock(gauges_mutex_);
        snap.gauges.reserve(gauges_.size());
        for (const auto& [key, g] : gauges_)
            snap.gauges.emplace_back(key, g->get());
    }
    // Histogram copies are taken outside the map lock so that a slow observer never holds up
    // registration; the handles keep the histograms alive meanwhile.
    std::vector<std::shared_ptr<LabeledHistogram>> histograms;
    {
        std::lock_guard lock(histograms_mutex_);
        histograms.reserve(histograms_.size());
        for (const auto& entry : histograms_)
            histograms.push_back(entry.second);
    }
    snap.histograms.reserve(histograms.size());
    for (const auto& h : histograms)
        snap.histograms.push_back(h->snapshot());
    {
        std::lock_guard lock(help_mutex_);
        snap.help.reserve(help_.size());
        for (const auto& [name, text] : help_)
            snap.help.emplace_back(name, text);
    }
    return snap;
}

Registry& DEFAULT_REGISTRY() {
    // Never destroyed: threads may still update handles while the process exits.
    static Registry* registry = new Registry();
    return *registry;
}

// ---- Text ------------------------------------------------------------------------------------

std::string escape_label_value(std::string_view text) {
    std::string out;
    // Sized for the common case of no escapes; each escape adds one byte.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {

// The trailing comma is added only after at least one pair, so empty labels with an extra give
// {le="..."}.
void append_pairs(std::string& out, const Labels& labels, bool trailing_comma) {
    bool first = true;
    for (const auto& [name, value] : labels.pairs()) {
        if (!first) out += ',';
        first = false;
        out += name;
        out += "=\"";
        out += escape_label_value(value);
        out += '"';
    }
    if (trailing_comma && !labels.empty()) out += ',';
}

}  // namespace

std::string render_labels(const Labels& labels) {
    // Empty labels yield nothing, so the sample reads "name value".
    if (labels.empty()) return {};
    std::string out = "{";
    append_pairs(out, labels, false);
    out += '}';
    return out;
}

std::string render_labels_with_extra(const Labels& labels, std::string_view le) {
    std::string out = "{";
    append_pairs(out, labels, true);
    out += "le=\"";
    out += le;
    out += "\"}";
    return out;
}

std::string format_positional(double value) {
    if (value == 0.0) return "0";
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    // Shortest round-trip digits in scientific form ("d.ddde±XX"), then placed by hand: the
    // standard's fixed form would not be the shortest, and the general form may pick exponents.
    char buf[64];
    // Example: 0.00015 gives "1.5e-04", so digits is "15" and point is -3, rendering "0.00015".
    // 1500 gives "1.5e+03" and point 4, rendering "1500".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // On a conversion error the output falls back to "0".
    if (ec != std::errc{}) return "0";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(epos + 1);
    // std::from_chars does not accept a leading '+', so it is stripped first.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // value = 0.d1d2d3... * 10^(exponent + 1)
    const int point = exponent + 1;  // digits before the decimal point
    const int ndigits = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= ndigits) {
        out += digits;
        out.append(static_cast<std::size_t>(point - ndigits), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string bucket_bound_text(double bound) {
    if (bound == 0.0) return "0";
    // The nearest power of ten is found by rounding log10. Clamping keeps the value inside int
    // before the cast.
    const double l = std::round(std::log10(bound));
    int e = 0;
    if (!std::isnan(l)) {
        e = l >= 2147483647.0    ? std::numeric_limits<int>::max()
            : l <= -2147483648.0 ? std::numeric_limits<int>::min()
                                 : static_cast<int>(l);
    }
    // A relative tolerance of 1e-6 absorbs rounding in bounds such as 1e-9. Example: 0.5 rounds to
    // e = 0, but 1 is not within 5e-7 of 0.5, so "0.5" is written.
    if (std::fabs(std::pow(10.0, e) - bound) < bound * 1e-6) {
        std::string out = "1e";
        out += e < 0 ? '-' : '+';
        const long long mag = std::llabs(static_cast<long long>(e));
        // The exponent is padded to two digits, as in "1e+00" and "1e-09".
        if (mag < 10) out += '0';
        out += std::to_string(mag);
        return out;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, bound);
    if (ec != std::errc{}) return "0";
    return std::string(buf, end);
}

namespace {

// The declaration order also orders same-name families in render_prometheus: counter, then gauge,
// then histogram.
enum class Kind { Counter, Gauge, Histogram };

constexpr std::string_view kind_text(Kind k) {
    switch (k) {
        case Kind::Counter:
            return "counter";
        case Kind::Gauge:
            return "gauge";
        case Kind::Histogram:
            return "histogram";
    }
    // Reached only for a value outside the enumerators.
    return "untyped";
}

// One metric family while rendering: its samples, each pointing into the snapshot.
struct MetricGroup {
    Kind kind;
    // Values are stored already rendered as text. The Labels pointers stay valid only while the
    // snapshot lives.
    std::vector<std::pair<const Labels*, std::string>> scalars;  // counters and gauges
    std::vector<std::pair<const Labels*, const Histogram*>> histograms;
};

// Writes one cumulative line per bound. Example: bucket counts 0,0,0,2,1 give 0,0,0,2,3. Because
// the last bucket also holds observations above 10 s, the final cumulative line normally equals
// count.
void render_histogram(std::string& out, const std::string& name, const Labels& labels,
                      const Histogram& h) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < HISTOGRAM_BUCKETS; ++i) {
        cumulative = saturating_add(cumulative, h.buckets[i]);
        out += name;
        out += "_bucket";
        out += render_labels_with_extra(labels, bucket_bound_text(HISTOGRAM_BOUNDS_SECONDS[i]));
        out += ' ';
        out += std::to_string(cumulative);
        out += '\n';
    }
    // Rendered once and reused for the _sum and _count lines.
    const std::string rendered = render_labels(labels);
    out += name;
    out += "_bucket";
    out += render_labels_with_extra(labels, "+Inf");
    out += ' ';
    out += std::to_string(h.count);
    out += '\n';
    out += name;
    out += "_sum";
    out += rendered;
    out += ' ';
    // Multiplied by 1e-9 (not divided by 1e9): the digits of the exposition depend on it.
    out += format_positional(static_cast<double>(h.sum_ns) * 1e-9);
    out += '\n';
    out += name;
    out += "_count";
    out += rendered;
    out += ' ';
    out += std::to_string(h.count);
    out += '\n';
}

}  // namespace

std::string render_prometheus(const RegistrySnapshot& snapshot) {
    std::map<std::string_view, std::string_view> help;
    // With a repeated name, the later text wins.
    for (const auto& [name, text] : snapshot.help)
        help.insert_or_assign(name, text);

    // Keyed by (name, kind): a name registered with two kinds renders as two families rather
    // than one family with mixed samples.
    std::map<std::pair<std::string_view, Kind>, MetricGroup> families;
    for (const auto& [key, value] : snapshot.counters) {
        // operator[] creates the group on first use, and kind is set each time.
        auto& g = families[{key.name, Kind::Counter}];
        g.kind = Kind::Counter;
        g.scalars.emplace_back(&key.labels, std::to_string(value));
    }
    for (const auto& [key, value] : snapshot.gauges) {
        auto& g = families[{key.name, Kind::Gauge}];
        g.kind = Kind::Gauge;
        g.scalars.emplace_back(&key.labels, std::to_string(value));
    }
    for (const auto& [key, h] : snapshot.histograms) {
        auto& g = families[{key.name, Kind::Histogram}];
        g.kind = Kind::Histogram;
        g.histograms.emplace_back(&key.labels, &h);
    }

    std::string out;
    for (auto& [id, group] : families) {
        const std::string name(id.first);
        // A HELP line is written only for names given a text.
        if (auto it = help.find(id.first); it != help.end()) {
            out += "# HELP ";
            out += name;
            out += ' ';
            out += it->second;
            out += '\n';
        }
        out += "# TYPE ";
        out += name;
        out += ' ';
        out += kind_text(group.kind);
        out += '\n';
        // Keys are unique, so no two samples of a family share a label list.
        auto by_labels = [](const auto& a, const auto& b) { return *a.first < *b.first; };
        // Sorted by Labels operator<, so output order does not depend on hash-map iteration.
        std::sort(group.scalars.begin(), group.scalars.end(), by_labels);
        std::sort(group.histograms.begin(), group.histograms.end(), by_labels);
        for (const auto& [labels, value] : group.scalars) {
            out += name;
            out += render_labels(*labels);
            out += ' ';
            out += value;
            out += '\n';
        }
        for (const auto& [labels, h] : group.histograms)
            render_histogram(out, name, *labels, *h);
    }
    return out;
}

}  // namespace halvora::telemetry
