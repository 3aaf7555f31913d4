// The runtime's builtin topics: discovery events become builtin-topic samples, and the queries
// over what discovery holds.

#include "dcps/runtime_core_internal.hpp"

namespace halvora::dcps {

namespace {

// Whether the SEDP cache still holds the endpoint; false once it went.
bool still_known(const discovery::SedpStack& sedp, const rtps::Guid& endpoint, bool publication) {
    return publication ? sedp.cache().publications().contains(endpoint)
                       : sedp.cache().subscriptions().contains(endpoint);
}

}  // namespace

void RuntimeCore::feed_participant(const GuidPrefix& p) {
    std::optional<ParticipantBuiltinTopicData> record;
    {
        std::lock_guard lock(participants_mu);
        if (const auto* known = participants.find(p)) {
            record = ParticipantBuiltinTopicData{known->participant.data.participant_guid,
                                                 known->participant.data.user_data};
        }
    }
    if (!record) return;
    // The sink drops an announcement equal to the last one, so only changes are pushed.
    (void)builtin_sinks->push_participant(*record);
    // The receive loops run concurrently: if the participant left while we pushed, the removal
    // may have come first and found nothing to remove. Looking again settles it either way.
    bool gone = false;
    {
        std::lock_guard lock(participants_mu);
        gone = participants.find(p) == nullptr;
    }
    if (gone) builtin_sinks->remove_participant(record->key);
}

void RuntimeCore::feed_builtin_topics(const std::vector<DiscoveryEvent>& events) {
    using K = DiscoveryEvent::Kind;
    for (const DiscoveryEvent& e : events) {
        switch (e.kind) {
            case K::ParticipantDiscovered:
                feed_participant(e.participant);
                break;
            case K::ParticipantLost:
                builtin_sinks->remove_participant(rtps::Guid{e.participant, rtps::ENTITYID_PARTICIPANT});
                break;
            case K::PublicationDiscovered:
            case K::SubscriptionDiscovered: {
                const bool pub = e.kind == K::PublicationDiscovered;
                if (pub && e.publication) {
                    (void)builtin_sinks->push_publication(
                        PublicationBuiltinTopicData::from_wire(*e.publication));
                } else if (!pub && e.subscription) {
                    (void)builtin_sinks->push_subscription(
                        SubscriptionBuiltinTopicData::from_wire(*e.subscription));
                } else {
                    break;
                }
                // As for participants: a removal racing this push must not leave it behind.
                bool gone = false;
                {
                    std::lock_guard lock(sedp_mu);
                    gone = !still_known(*sedp, e.endpoint, pub);
                }
                if (gone) {
                    if (pub) {
                        builtin_sinks->remove_publication(e.endpoint);
                    } else {
                        builtin_sinks->remove_subscription(e.endpoint);
                    }
                }
                break;
            }
            case K::PublicationRemoved:
                builtin_sinks->remove_publication(e.endpoint);
                break;
            case K::SubscriptionRemoved:
                builtin_sinks->remove_subscription(e.endpoint);
                break;
        }
    }
}

DiscoveredParticipant DcpsRuntime::self_as_discovered_participant() const {
    DiscoveredParticipant self;
    {
        std::lock_guard lock(core_->beacon_mu);
        self.data = core_->beacon ? core_->beacon->data() : core_->participant;
    }
    self.guid_prefix = core_->prefix;
    self.vendor_id = VENDOR;
    return self;
}

std::shared_ptr<BuiltinSinks> DcpsRuntime::builtin_sinks_snapshot() const {
    return core_->builtin_sinks;
}

}  // namespace halvora::dcps
