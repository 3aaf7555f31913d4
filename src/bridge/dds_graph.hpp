#pragma once
// The DDS graph on MQTT: the participants the bridge discovers, and the writers and readers on
// its bridged topics, as retained JSON messages that dashboards and MQTT tools can read.
//
//   <prefix>/participants/<GUID prefix, 24 hex digits>
//   <prefix>/writers/<GUID, 32 hex digits>
//   <prefix>/readers/<GUID, 32 hex digits>
//
// An empty retained message clears an entity that went away.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dcps/builtin_topics.hpp"

namespace halvora::bridge {

struct GraphMessage {
    std::string topic;
    std::string payload;  // empty: clear the retained message

    friend bool operator==(const GraphMessage&, const GraphMessage&) = default;
};

// Turns builtin-topic samples into graph messages. Pure; one thread uses it.
class DdsGraph {
  public:
    // `vendor_of` names a participant's vendor id ("01.10"), nullopt when it is unknown.
    using VendorLookup = std::function<std::optional<std::string>(const rtps::GuidPrefix&)>;

    DdsGraph(std::string prefix, std::set<std::string> bridged_topics, VendorLookup vendor_of);

    // One sample of the participant, publication or subscription sink; nothing for a sample
    // that does not decode, an endpoint on a topic that is not bridged, or the departure of
    // something never published.
    std::optional<GraphMessage> on_participant(const dcps::UserSample& sample);
    std::optional<GraphMessage> on_publication(const dcps::UserSample& sample);
    std::optional<GraphMessage> on_subscription(const dcps::UserSample& sample);

    // Clears every message still published (the bridge is stopping).
    std::vector<GraphMessage> clear_all();
    std::size_t published() const { return published_.size(); }

  private:
    std::optional<GraphMessage> gone(const std::string& topic);

    std::string prefix_;
    std::set<std::string> bridged_;
    VendorLookup vendor_of_;
    std::set<std::string> published_;  // topics holding a retained message of ours
};

// The JSON bodies (one line, keys in this order).
std::string participant_json(const dcps::ParticipantBuiltinTopicData& p,
                             const std::optional<std::string>& vendor);
std::string publication_json(const dcps::PublicationBuiltinTopicData& w);
std::string subscription_json(const dcps::SubscriptionBuiltinTopicData& r);

}  // namespace halvora::bridge
