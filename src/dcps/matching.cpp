/*
 * Pure checks that decide whether a writer and a reader may match. Each side's QoS is read from
 * its discovery record into an EndpointQos, and qos_mismatch() compares the two policy by policy.
 * It returns the id of the first policy that fails, so a pair that breaks several rules reports
 * only one. Topic checks are kept apart from the QoS checks: same_topic() compares names and
 * keyedness, and local_route() adds partitions but no QoS.
 */
#include "dcps/matching.hpp"

#include <algorithm>

#include "rtps/wire_time.hpp"

namespace halvora::dcps {
namespace {

// A finite requested value smaller than the offered one fails; an infinite offer never does.
bool requested_shorter(const rtps::Duration& offered, const rtps::Duration& requested) {
    // For example, an offered deadline of 100 ms against a requested 50 ms gives 50 < 100, so it
    // fails. If either side is infinite, it never fails.
    return !is_infinite(offered) && !is_infinite(requested) &&
           rtps::to_nanos(requested) < rtps::to_nanos(offered);
}

// Both record types have fields with these names, so one template serves writers and readers. The
// partitions pointer points into the record, so the result must not outlive it.
template <class Record>
EndpointQos qos_of(const Record& d) {
    return EndpointQos{d.durability,
                       d.deadline,
                       d.liveliness,
                       d.liveliness_lease_duration,
                       d.ownership,
                       &d.partition,
                       d.reliability == rtps::ReliabilityKind::Reliable};
}

}  // namespace

// Any id not listed here, including 0 (which means a match), gives "OTHER".
const char* policy_name(std::uint32_t id) {
    switch (id) {
        case 2:
            return "DURABILITY";
        case 3:
            return "PRESENTATION";
        case 4:
            return "DEADLINE";
        case 5:
            return "LATENCY_BUDGET";
        case 6:
            return "OWNERSHIP";
        case 7:
            return "OWNERSHIP_STRENGTH";
        case 8:
            return "LIVELINESS";
        case 10:
            return "PARTITION";
        case 11:
            return "RELIABILITY";
        case 12:
            return "DESTINATION_ORDER";
        case 22:
            return "DURABILITY_SERVICE";
        case 23:
            return "TYPE_CONSISTENCY_ENFORCEMENT";
        default:
            return "OTHER";
    }
}

bool partitions_match(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() && b.empty()) return true;
    // An empty list stands for the default partition, the empty name.
    static const std::vector<std::string> DEFAULT{""};
    const auto& x = a.empty() ? DEFAULT : a;
    const auto& y = b.empty() ? DEFAULT : b;
    // One shared name is enough. The check is symmetric, and its cost is the product of the two
    // list lengths.
    for (const auto& p : x) {
        if (std::find(y.begin(), y.end(), p) != y.end()) return true;
    }
    return false;
}

std::uint32_t qos_mismatch(const EndpointQos& w, const EndpointQos& r) {
    // Compared by the enumerators' numeric values: a writer's durability numbered below the
    // reader's fails.
    if (static_cast<std::uint32_t>(w.durability) < static_cast<std::uint32_t>(r.durability)) {
        return POLICY_DURABILITY;
    }
    // The order of these checks sets which policy is reported when several fail.
    if (requested_shorter(w.deadline, r.deadline)) return POLICY_DEADLINE;
    if (static_cast<std::uint32_t>(w.liveliness) < static_cast<std::uint32_t>(r.liveliness) ||
        requested_shorter(w.liveliness_lease, r.liveliness_lease)) {
        return POLICY_LIVELINESS;
    }
    if (w.ownership != r.ownership) return POLICY_OWNERSHIP;
    // A null partitions pointer stands for an empty list, which is the default partition.
    static const std::vector<std::string> NONE;
    if (!partitions_match(w.partitions ? *w.partitions : NONE,
                          r.partitions ? *r.partitions : NONE)) {
        return POLICY_PARTITION;
    }
    // A best-effort writer cannot serve a reliable reader: matched, the reader would wait for
    // repairs that never come.
    if (!w.reliable && r.reliable) return POLICY_RELIABILITY;
    return 0;
}

EndpointQos endpoint_qos(const rtps::PublicationBuiltinTopicData& writer) {
    return qos_of(writer);
}
EndpointQos endpoint_qos(const rtps::SubscriptionBuiltinTopicData& reader) {
    return qos_of(reader);
}

bool same_topic(const rtps::PublicationBuiltinTopicData& writer,
                const rtps::SubscriptionBuiltinTopicData& reader) {
    // Names must be equal exactly, without trimming or case folding.
    if (writer.topic_name != reader.topic_name || writer.type_name != reader.type_name) {
        return false;
    }
    // A keyed and a keyless endpoint are of different types, whatever their names say; Cyclone
    // DDS and Fast DDS never match them either.
    const auto w = writer.endpoint_guid.entity_id.user_keyed();
    const auto r = reader.endpoint_guid.entity_id.user_keyed();
    // If either side's entity id does not tell whether it is keyed, the names alone decide. For
    // example, a keyed writer and a reader of unknown kind still match.
    return !w || !r || *w == *r;
}

bool local_route(const rtps::PublicationBuiltinTopicData& writer,
                 const rtps::SubscriptionBuiltinTopicData& reader) {
    // Neither QoS nor reliability is checked here.
    return same_topic(writer, reader) && partitions_match(reader.partition, writer.partition);
}

}  // namespace halvora::dcps
