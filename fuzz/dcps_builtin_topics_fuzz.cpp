// Builtin-topic records (participant, topic, publication, subscription) from untrusted bytes:
// the first byte picks the record, the rest is its encoding. What decodes must re-encode and
// decode back to itself (not always to the same bytes: entity kinds are normalized on the way).

#include <cstdlib>

#include "dcps/builtin_topics.hpp"

using namespace halvora;

namespace {

template <class Record>
void check(common::ByteView bytes) {
    auto decoded = Record::decode(bytes);
    if (!decoded) return;
    auto encoded = decoded->encode();
    if (!encoded) std::abort();  // decoded lengths always fit
    auto again = Record::decode(*encoded);
    if (!again || !(*again == *decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const common::ByteView bytes(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: check<dcps::ParticipantBuiltinTopicData>(bytes); break;
        case 1: check<dcps::TopicBuiltinTopicData>(bytes); break;
        case 2: check<dcps::PublicationBuiltinTopicData>(bytes); break;
        default: check<dcps::SubscriptionBuiltinTopicData>(bytes); break;
    }
    return 0;
}
