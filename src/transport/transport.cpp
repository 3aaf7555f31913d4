/*
 * Holds the small pieces every transport shares: the text of a send error, the filter on which
 * locator kinds reach a socket's send at all, and the registration of the common dds_transport_*
 * counters in a telemetry registry under one transport label.
 */
#include "transport/transport.hpp"

namespace halvora::transport {

// PayloadTooLarge spells out both sizes, e.g. size 70000 with limit 60000 gives "payload too
// large: 70000 bytes, limit 60000". Io leaves the switch and falls through to the static step
// text.
std::string SendError::message() const {
    switch (kind) {
        case Kind::PayloadTooLarge:
            return "payload too large: " + std::to_string(size) + " bytes, limit " +
                   std::to_string(limit);
        case Kind::UnsupportedLocator:
            return "unsupported locator";
        case Kind::Io:
            break;
    }
    return std::string("io: ") + step;
}

// Invalid and Reserved break out of the switch, and so does any value outside the listed
// enumerators, so each of them ends at the final false.
bool is_sendable_kind(rtps::LocatorKind kind) {
    switch (kind) {
        case rtps::LocatorKind::UdpV4:
        case rtps::LocatorKind::UdpV6:
        case rtps::LocatorKind::Tcpv4:
        case rtps::LocatorKind::Tcpv6:
        case rtps::LocatorKind::Shm:
        case rtps::LocatorKind::Uds:
        case rtps::LocatorKind::Tsn:
            return true;
        case rtps::LocatorKind::Invalid:
        case rtps::LocatorKind::Reserved:
            break;
    }
    return false;
}

// Every counter carries transport=<name>. send_errors also carries error_kind="io", so errors are
// only counted under that label set. Help texts are keyed by metric name alone, so each call sets
// the same texts again.
TransportCounters TransportCounters::in(telemetry::Registry& r, std::string_view transport) {
    const telemetry::Labels labels = telemetry::Labels{}.with("transport", transport);
    TransportCounters c;
    c.packets_sent = r.counter("dds_transport_packets_sent_total", labels);
    c.packets_received = r.counter("dds_transport_packets_received_total", labels);
    c.bytes_sent = r.counter("dds_transport_bytes_sent_total", labels);
    c.bytes_received = r.counter("dds_transport_bytes_received_total", labels);
    c.send_errors = r.counter("dds_transport_send_errors_total", labels.with("error_kind", "io"));
    r.set_help("dds_transport_packets_sent_total", "RTPS packets sent (halvora-monitor-1.1 §2.1)");
    r.set_help("dds_transport_packets_received_total",
               "RTPS packets received (halvora-monitor-1.1 §2.1)");
    r.set_help("dds_transport_bytes_sent_total", "Bytes sent (halvora-monitor-1.1 §2.1)");
    r.set_help("dds_transport_bytes_received_total", "Bytes received (halvora-monitor-1.1 §2.1)");
    r.set_help("dds_transport_send_errors_total", "Send errors (halvora-monitor-1.1 §2.1)");
    return c;
}

}  // namespace halvora::transport
