/*
 * Implements --check-config: it repeats the start's validation, then renders plain-text tables of
 * what the start would do. Three tables are built as rows of strings: settings, configured routes
 * and automatic patterns. render_table lines up their columns. Warnings are collected alongside
 * and printed after all tables, followed by a final ok line. Any failure in the start's checks
 * returns at once with the start's own exit, and no table is printed then.
 */
#include "daemon/check_config.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bridge/route_plan.hpp"
#include "dcps/runtime.hpp"
#include "platform/socket_addr.hpp"

namespace halvora::daemon {
namespace {

using Row = std::vector<std::string>;

// Columns separated by two spaces, each as wide as its widest cell; the last is not padded, so
// no line ends in white space.
std::string render_table(const std::vector<Row>& rows) {
    // width grows to the longest row, so rows may differ in length; a column's width comes only
    // from the rows that have that cell.
    std::vector<std::size_t> width;
    for (const Row& r : rows) {
        width.resize(std::max(width.size(), r.size()));
        for (std::size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    }
    std::string out;
    for (const Row& r : rows) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            out += r[i];
            // Pads each cell to its column width plus the two-space gap: in a column of width 6,
            // the cell "in" gets 6 - 2 + 2 = 6 spaces. The last cell of a row gets none.
            if (i + 1 < r.size()) out.append(width[i] - r[i].size() + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

std::string allowed(bool yes) {
    return yes ? "allowed" : "denied";
}

}  // namespace

EarlyExit check_config(const config::DaemonConfig& config,
                       const std::optional<std::string>& config_path) {
    // The start's checks, in the start's order, so the first failure is the one a start reports.
    auto security = bridge::start_security(config);
    // The broker check takes the security result, so the security check must come first.
    if (!security) return exit_for(DaemonError::from(security.error()));
    auto broker = bridge::start_broker(config, *security);
    if (!broker) return exit_for(DaemonError::from(broker.error()));
    if (auto port = dcps::check_domain_id(static_cast<std::uint32_t>(config.domain_id)); !port) {
        return exit_for(DaemonError::dds(port.error().debug()));
    }

    const bridge_security::AuthSubject subject = bridge::bridge_subject(config);
    const auto& acl = security->ctx.acl;
    std::vector<std::string> warnings;

    std::vector<Row> settings;
    // The path is only printed; nothing is read from it here.
    settings.push_back({"config", config_path ? *config_path : "built-in defaults"});
    settings.push_back({"broker", config.broker_url + " (" + broker->host + " port " +
                                      std::to_string(broker->port) +
                                      (security->connector ? ", TLS" : ", plain TCP") +
                                      ", client id " + config.client_id + ")"});
    settings.push_back({"domain", std::to_string(config.domain_id)});
    settings.push_back({"security", "auth-mode " + config.auth_mode + ", acl-entries " +
                                        std::to_string(config.acl.size()) + ", bridge subject " +
                                        subject.name});
    if (config.metrics_enabled || !config.metrics_address.empty()) {
        // The start's choice of address, and its tolerance: a bad one only loses the endpoint.
        const std::string address =
            config.metrics_address.empty() ? "127.0.0.1:9090" : config.metrics_address;
        // An address that does not parse is only a warning, and the check still ends with exit 0.
        if (auto addr = platform::SocketAddr::parse(address); addr) {
            settings.push_back(
                {"admin", addr->to_string() + " (/metrics /catalog /healthz /status)"});
        } else {
            settings.push_back({"admin", "off: " + address + " is not an address"});
            warnings.push_back("the admin endpoint does not start: admin addr parse error: " +
                               addr.error());
        }
    } else {
        settings.push_back({"admin", "off"});
    }
    settings.push_back({"dds graph", config.graph_enabled
                                         ? "on, under " + config.graph_topic_prefix + "/"
                                         : "off"});
    settings.push_back({"routes", std::to_string(config.topics.size())});
    if (!config.auto_routes.empty()) {
        settings.push_back({"automatic routes", std::to_string(config.auto_routes.size())});
    }

    std::vector<Row> routes;
    routes.push_back(
        {"DIRECTION", "DDS TOPIC", "DDS TYPE", "MQTT TOPIC", "QOS", "RETAIN", "DDS QOS", "ACL"});
    for (const config::TopicConfig& t : config.topics) {
        const bridge::RoutePlan plan = bridge::plan_route(t);
        // A direction that plan_route recognises neither way yields no plan. The route is listed
        // as skipped with dashes, gets a warning, and its ACL is not checked.
        if (!plan.out && !plan.in) {
            routes.push_back({"skipped", t.dds_name, t.dds_type, t.mqtt_topic, "-", "-", "-", "-"});
            warnings.push_back("route " + t.dds_name + " is skipped: direction \"" + t.direction +
                               "\" is not out, in or bidir");
            continue;
        }
        // The outbound thread checks read before each publish; the start subscribes an inbound
        // route only when read is allowed, and the inbound thread checks write before each write.
        const bool read =
            bridge::bridge_allows(acl, subject, bridge_security::ACL_READ, t.dds_name);
        const bool write =
            bridge::bridge_allows(acl, subject, bridge_security::ACL_WRITE, t.dds_name);
        // Write is shown only for routes with an inbound side.
        std::string rights = "read " + allowed(read);
        if (plan.in) rights += ", write " + allowed(write);
        if (plan.out && !read) {
            warnings.push_back("route " + t.dds_name +
                               ": samples from DDS are dropped: the ACL denies " + subject.name +
                               " reading " + t.dds_name);
        }
        // For an inbound route, a read denial hides the write denial: the route is never
        // subscribed, so only this warning is given. A bidir route that is denied read gets both
        // this warning and the outbound one.
        if (plan.in && !read) {
            warnings.push_back("route " + t.dds_name + ": " + t.mqtt_topic +
                               " is not subscribed (acl-skip-subscribe): the ACL denies " +
                               subject.name + " reading " + t.dds_name);
        } else if (plan.in && !write) {
            warnings.push_back("route " + t.dds_name +
                               ": messages from MQTT are dropped: the ACL denies " + subject.name +
                               " writing " + t.dds_name);
        }
        // The direction column comes from the plan, not from the configured text. Retain is shown
        // only for routes with an outbound side.
        routes.push_back({plan.out && plan.in ? "bidir"
                          : plan.out          ? "out"
                                              : "in",
                          t.dds_name, t.dds_type, t.mqtt_topic, std::to_string(plan.mqtt_qos),
                          plan.out ? (plan.retain ? "yes" : "no") : "-",
                          std::string(plan.reliable ? "reliable " : "best_effort ") +
                              std::string(bridge::durability_text(plan.durability)),
                          rights});
    }

    // Automatic routes: what fits each pattern is bridged as discovery finds it, with the type
    // and DDS QoS of the remote endpoints.
    std::vector<Row> patterns;
    patterns.push_back(
        {"AUTOMATIC", "DDS TOPICS", "DDS TYPE", "MQTT TOPIC", "QOS", "RETAIN", "DDS QOS"});
    // Patterns get no ACL column and no warnings; the DDS topics they bridge are only found at
    // discovery.
    for (const config::TopicConfig& t : config.auto_routes) {
        const bridge::RoutePlan plan = bridge::plan_route(t);
        patterns.push_back({t.direction, t.dds_name,
                            t.dds_type.empty() ? "as discovered" : t.dds_type, t.mqtt_topic,
                            std::to_string(plan.mqtt_qos),
                            plan.out ? (plan.retain ? "yes" : "no") : "-", "as discovered"});
    }

    // The settings table is always printed. The route and pattern tables appear only when there
    // are entries, each after a blank line.
    std::string out = render_table(settings);
    if (!config.topics.empty()) out += "\n" + render_table(routes);
    if (!config.auto_routes.empty()) out += "\n" + render_table(patterns);
    for (const std::string& w : warnings)
        out += "warning: " + w + "\n";
    out += "configuration ok (the broker was not contacted)\n";
    // Exit code 0 with the report as its output; warnings never change the code.
    return EarlyExit{0, std::move(out), {}};
}

}  // namespace halvora::daemon
