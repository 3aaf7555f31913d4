/*
 * Builds the /status HTML page as one string from a catalog snapshot, a registry snapshot and an
 * optional StatusView. render_status_page writes four sections in order: the broker table, one row
 * per route direction, the totals table and the participants table. All text passes through
 * html_escape. Small helpers look up counters and gauges in the snapshot by metric name and by the
 * route and direction labels. The element ids, classes and data-* attributes written here are the
 * same ones the inline script looks up, so renaming one side without the other stops the live
 * updates.
 */
#include "daemon/status_page.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "bridge/route_plan.hpp"

namespace halvora::daemon {
namespace {

// The sum of the route's series of `name` (labels route and direction; a drop counter has one
// series per reason). Nothing when the bridge keeps no per-route series.
std::optional<std::uint64_t> counter_of(const telemetry::RegistrySnapshot& m, std::string_view name,
                                        std::string_view direction, const config::TopicConfig& t) {
    // Starts empty, so no matching series yields nothing while a matching series worth zero yields
    // 0; for example, drop series worth 3 and 4 for one route and direction give 7.
    std::optional<std::uint64_t> sum;
    for (const auto& [key, value] : m.counters) {
        if (key.name != name) continue;
        // Each flag is set if any label pair of the series matches, so the order of the labels
        // does not matter and extra labels such as reason are ignored.
        bool route = false, dir = false;
        for (const auto& [label, v] : key.labels.pairs()) {
            route = route || (label == "route" && v == t.dds_name);
            dir = dir || (label == "direction" && v == direction);
        }
        // value_or(0) turns the first match into a number, and later matches add to it.
        if (route && dir) sum = sum.value_or(0) + value;
    }
    return sum;
}

// The key kinds of the route's DDS endpoints (halvora_mqtt_route_endpoints by its key label),
// and whether a key kind the route states is shared by none of its peers.
std::string key_kinds_of(const telemetry::RegistrySnapshot& m, std::string_view direction,
                         const config::TopicConfig& t) {
    // Reads two gauge families in one pass. Endpoint gauges give the keyed and keyless flags from
    // their key label, and any positive unshared gauge for this route and direction sets the
    // unshared flag.
    bool keyless = false, keyed = false, unshared = false;
    for (const auto& [key, value] : m.gauges) {
        const bool endpoints = key.name == "halvora_mqtt_route_endpoints";
        // Series at zero or below are skipped, so a gauge that has dropped back to 0 no longer
        // counts that key kind.
        if (value <= 0 || (!endpoints && key.name != "halvora_mqtt_route_key_unshared")) continue;
        bool route = false, dir = false;
        std::string kind;
        for (const auto& [label, v] : key.labels.pairs()) {
            route = route || (label == "route" && v == t.dds_name);
            dir = dir || (label == "direction" && v == direction);
            if (label == "key") kind = v;
        }
        if (!route || !dir) continue;
        // An unshared series sets its flag whatever its key label says.
        if (!endpoints) unshared = true;
        else if (kind == "keyed") keyed = true;
        else if (kind == "keyless") keyless = true;
    }
    // Both flags give "keyless + keyed"; one flag gives its own name; neither gives "-".
    std::string text = keyless && keyed ? "keyless + keyed" : keyed ? "keyed" : keyless ? "keyless" : "-";
    if (unshared) text += " (the key: it states matches no peer)";
    return text;
}

// Only the unlabelled series counts; labelled series of the same name are skipped, and a missing
// gauge gives nothing.
std::optional<std::int64_t> gauge_of(const telemetry::RegistrySnapshot& m, std::string_view name) {
    for (const auto& [key, value] : m.gauges)
        if (key.name == name && key.labels.pairs().empty()) return value;
    return std::nullopt;
}

// Like gauge_of but for counters, and 0 when absent, so the totals show 0 rather than "-".
std::uint64_t total_of(const telemetry::RegistrySnapshot& m, std::string_view name) {
    for (const auto& [key, value] : m.counters)
        if (key.name == name && key.labels.pairs().empty()) return value;
    return 0;
}

// Keeps "no series" ("-") apart from a real zero ("0").
std::string number(std::optional<std::uint64_t> v) {
    return v ? std::to_string(*v) : "-";
}

// Only the text is escaped; the class goes in as given, so callers pass fixed class names.
void cell(std::string& out, std::string_view cls, std::string_view text) {
    out += "<td";
    if (!cls.empty()) {
        out += " class=\"";
        out += cls;
        out += '"';
    }
    out += '>';
    out += html_escape(text);
    out += "</td>";
}

// An empty result means the id is not known, and the caller then shows the raw id alone.
std::string_view vendor_name(std::string_view vendor) {
    if (vendor == "01.f0") return "halvora";
    if (vendor == "01.10") return "Eclipse Cyclone DDS";
    if (vendor == "01.0f") return "eProsima Fast DDS";
    if (vendor == "01.01") return "RTI Connext DDS";
    if (vendor == "01.02") return "OpenSplice DDS";
    return "";
}

// Refreshes the route counters, rates, states and the broker line from /metrics every two
// seconds, and takes the version from /catalog. Rows are matched on their data-* labels, which
// are the labels of halvora_mqtt_route_*_total (route is the DDS topic); a drop counter's series
// (one per reason) are added up. Kept small on purpose: no framework, no assets.
constexpr std::string_view SCRIPT = R"JS(
(function () {
  var prev = {}, prevAt = 0;
  function unescapeLabel(v) {
    return v.replace(/\\(\\|"|n)/g, function (_, c) { return c === "n" ? "\n" : c; });
  }
  function parse(text) {
    var samples = [];
    text.split("\n").forEach(function (line) {
      var m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$/.exec(line);
      if (!m) return;
      var labels = {}, re = /([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g, l;
      while ((l = re.exec(m[3] || "")) !== null) labels[l[1]] = unescapeLabel(l[2]);
      samples.push({ name: m[1], labels: labels, value: Number(m[4]) });
    });
    return samples;
  }
  function find(samples, name, d) {
    var sum;
    for (var i = 0; i < samples.length; i++) {
      var s = samples[i];
      if (s.name !== name) continue;
      if (!d) { if (Object.keys(s.labels).length === 0) return s.value; continue; }
      if (s.labels.direction === d.direction && s.labels.route === d.ddsTopic)
        sum = (sum || 0) + s.value;
    }
    return sum;
  }
  function set(id, v) { var e = document.getElementById(id); if (e && v !== undefined) e.textContent = String(v); }
  function refresh() {
    fetch("/metrics", { cache: "no-store" }).then(function (r) { return r.text(); }).then(function (text) {
      var s = parse(text), now = Date.now(), dt = prevAt ? (now - prevAt) / 1000 : 0;
      var up = find(s, "halvora_mqtt_connections_active") === 1;
      set("broker-state", up ? "connected" : "not connected");
      document.getElementById("broker-state").className = up ? "ok" : "bad";
      ["frames_in", "frames_out", "bytes_in", "bytes_out", "dds_samples_in", "dds_samples_out",
       "errors", "connections"].forEach(function (k) {
        set("total-" + k, find(s, "halvora_mqtt_" + k + "_total"));
      });
      var rows = document.querySelectorAll("tr.route");
      for (var i = 0; i < rows.length; i++) {
        var row = rows[i], d = row.dataset;
        if (d.direction === "skipped") continue;
        var fwd = find(s, "halvora_mqtt_route_messages_total", d);
        var drop = find(s, "halvora_mqtt_route_dropped_total", d);
        var key = d.direction + "\u0000" + d.ddsTopic + "\u0000" + d.mqttTopic;
        if (fwd !== undefined) row.querySelector(".forwarded").textContent = String(fwd);
        if (drop !== undefined) row.querySelector(".dropped").textContent = String(drop);
        if (dt > 0 && prev[key] !== undefined && fwd !== undefined)
          row.querySelector(".rate").textContent = ((fwd - prev[key]) / dt).toFixed(1);
        prev[key] = fwd;
        row.querySelector(".state").textContent = up ? "forwarding" : "broker down";
      }
      prevAt = now;
      set("updated", "live, updated " + new Date(now).toLocaleTimeString());
    }).catch(function () { set("updated", "live update failed; showing the last values"); });
  }
  fetch("/catalog", { cache: "no-store" }).then(function (r) { return r.json(); }).then(function (c) {
    set("version", c.service + " " + c.version);
    set("catalog-routes", c.topics.length);
  }).catch(function () {});
  refresh();
  setInterval(refresh, 2000);
})();
)JS";

// The forwarded, dropped, rate and num classes right-align numbers in table columns. The ok and
// bad classes are the ones the script swaps on broker-state.
constexpr std::string_view STYLE = R"CSS(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 0; } h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; } th, td { padding: .25em .7em; border-bottom: 1px solid #ddd; text-align: left; }
td.forwarded, td.dropped, td.rate, td.num { text-align: right; font-variant-numeric: tabular-nums; }
.ok { color: #176f2c; } .bad { color: #b00020; font-weight: bold; } .muted { color: #777; }
)CSS";

}  // namespace

// Quotes are escaped too, so the result is also fit for attribute values such as data-dds-topic.
// The reserve covers input with nothing to escape; the string grows past it otherwise.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// connected is true only when the unlabelled active-connections gauge is exactly 1; a missing
// gauge counts as 0. It drives the broker cell and every route's state cell.
std::string render_status_page(const CatalogSnapshot& catalog,
                               const telemetry::RegistrySnapshot& metrics, const StatusView* view) {
    const bool connected = gauge_of(metrics, "halvora_mqtt_connections_active").value_or(0) == 1;
    std::string out;
    // Only a size hint: with 10 routes it reserves 4096 + 5120 = 9216 bytes, and the string still
    // grows past that if needed.
    out.reserve(4096 + 512 * (catalog.routes.size() + catalog.automatic.size()));
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>";
    out += html_escape(catalog.service);
    out += " status</title><style>";
    out += STYLE;
    out += "</style></head><body>\n<h1 id=\"version\">";
    // The script may later replace this heading text with the service and version from /catalog.
    out += html_escape(catalog.service + " " + catalog.version);
    out += "</h1>\n<p class=\"muted\" id=\"updated\">snapshot at page load</p>\n";

    out += "<h2>Broker</h2>\n<table id=\"broker\"><tr><th>URL</th>";
    // Without a view the broker URL reads "unknown".
    cell(out, "", view != nullptr ? view->broker_url : "unknown");
    out += "</tr><tr><th>Connection</th><td id=\"broker-state\" class=\"";
    // The script rewrites both this cell's text and its class on each refresh, so the id must
    // stay.
    out += connected ? "ok\">connected" : "bad\">not connected";
    out += "</td></tr><tr><th>Connect attempts</th><td id=\"total-connections\" class=\"num\">";
    // The script keeps this in step through its "connections" key, which builds the id
    // total-connections.
    out += std::to_string(total_of(metrics, "halvora_mqtt_connections_total"));
    out += "</td></tr></table>\n";

    out += "<h2>Routes (<span id=\"catalog-routes\">";
    // The script overwrites this count with the number of topics in /catalog.
    out += std::to_string(catalog.routes.size() + catalog.automatic.size());
    out +=
        "</span>)</h2>\n<table id=\"routes\"><thead><tr><th>Direction</th>"
        "<th>DDS topic</th><th>DDS type</th><th>MQTT topic</th><th>QoS</th><th>Retain</th>"
        "<th>Key</th><th>State</th><th>Forwarded</th><th>Rate /s</th><th>Dropped</th></tr></thead><tbody>\n";
    // Writes one row for each direction the route plan enables, so a route with both gets two
    // rows; a route with neither gets a single "skipped" row.
    auto rows = [&](const config::TopicConfig& t, bool automatic) {
        const bridge::RoutePlan plan = bridge::plan_route(t);
        auto row = [&](std::string_view direction, std::string shown) {
            // The suffix changes only the shown direction label, not data-direction.
            if (automatic) shown += " (automatic)";
            const bool skipped = direction == "skipped";
            // The script compares data-direction and data-dds-topic against the direction and
            // route labels of the metrics. The browser unescapes attribute text, so the dataset
            // holds the raw topic name.
            out += "<tr class=\"route\" data-direction=\"";
            out += direction;
            out += "\" data-dds-topic=\"";
            out += html_escape(t.dds_name);
            out += "\" data-mqtt-topic=\"";
            out += html_escape(t.mqtt_topic);
            out += "\">";
            cell(out, "", shown);
            cell(out, "", t.dds_name);
            cell(out, "", t.dds_type);
            cell(out, "", t.mqtt_topic);
            cell(out, "", skipped ? "-" : std::to_string(plan.mqtt_qos));
            // Retain is shown only for rows that publish to MQTT; "in" rows and skipped rows show
            // "-".
            cell(out, "", skipped || direction == "in" ? "-" : plan.retain ? "yes" : "no");
            cell(out, "key", skipped ? "-" : key_kinds_of(metrics, direction, t));
            cell(out, "state",
                 skipped ? "skipped (direction " + t.direction + ")"
                         : (connected ? "forwarding" : "broker down"));
            cell(out, "forwarded",
                 skipped ? "-"
                         : number(counter_of(metrics, "halvora_mqtt_route_messages_total",
                                             direction, t)));
            // The script fills the rate only from its second successful refresh, once it has a
            // previous count and a time gap.
            cell(out, "rate", "-");
            cell(out, "dropped",
                 skipped ? "-"
                         : number(counter_of(metrics, "halvora_mqtt_route_dropped_total", direction,
                                             t)));
            out += "</tr>\n";
        };
        // Out comes before in, so a two-way route always lists its DDS to MQTT row first.
        if (plan.out) row("out", "DDS \u2192 MQTT");
        if (plan.in) row("in", "MQTT \u2192 DDS");
        if (!plan.out && !plan.in) row("skipped", "skipped");
    };
    // Configured routes come before automatic ones; the heading count above includes both.
    for (const config::TopicConfig& t : catalog.routes)
        rows(t, false);
    for (const config::TopicConfig& t : catalog.automatic)
        rows(t, true);
    out += "</tbody></table>\n";

    out += "<h2>Totals</h2>\n<table id=\"totals\">";
    // Each key builds both the metric name halvora_mqtt_<key>_total and the id total-<key>, which
    // the script's list also uses.
    const std::pair<std::string_view, std::string_view> totals[] = {
        {"frames_in", "MQTT frames in"},
        {"frames_out", "MQTT frames out"},
        {"bytes_in", "MQTT bytes in"},
        {"bytes_out", "MQTT bytes out"},
        {"dds_samples_in", "Samples into DDS"},
        {"dds_samples_out", "Samples from DDS"},
        {"errors", "Errors"},
    };
    for (const auto& [key, label] : totals) {
        out += "<tr><th>";
        out += label;
        out += "</th><td class=\"num\" id=\"total-";
        out += key;
        out += "\">";
        out += std::to_string(total_of(metrics, "halvora_mqtt_" + std::string(key) + "_total"));
        out += "</td></tr>";
    }
    out += "</table>\n";

    out += "<h2>DDS participants seen</h2>\n";
    // Participants read as unknown both without a view and with a view whose participants function
    // is empty.
    if (view == nullptr || !view->participants) {
        out += "<p class=\"muted\">unknown</p>\n";
    } else {
        // Called once per render, on the admin thread.
        const std::vector<ParticipantSeen> seen = view->participants();
        out +=
            "<table id=\"participants\"><thead><tr><th>GUID prefix</th><th>Vendor</th></tr>"
            "</thead><tbody>\n";
        for (const ParticipantSeen& p : seen) {
            out += "<tr class=\"participant\">";
            cell(out, "", p.guid_prefix);
            const std::string_view name = vendor_name(p.vendor);
            // A known vendor shows as "xx.yy (name)"; an unknown one shows the id alone.
            cell(out, "", name.empty() ? p.vendor : p.vendor + " (" + std::string(name) + ")");
            out += "</tr>\n";
        }
        // An empty list still gets a table, with one placeholder row spanning both columns.
        if (seen.empty()) out += "<tr><td colspan=\"2\" class=\"muted\">none yet</td></tr>\n";
        out += "</tbody></table>\n";
    }
    // The script goes last in the body, so every element it looks up by id already exists when it
    // runs.
    out += "<script>";
    out += SCRIPT;
    out += "</script>\n</body></html>\n";
    return out;
}

}  // namespace halvora::daemon
