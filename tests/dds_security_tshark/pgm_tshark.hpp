#pragma once
// Participant generic messages as tshark's RTPS dissector shows them, next to our decoding of
// the same bytes: the checks of the fixture tests and of the live Fast DDS interop test.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "dds_security/generic_message.hpp"
#include "rtps/types.hpp"

namespace halvora::dds_security::testing {

// One frame: its UDP payload and the values of the requested fields, each in the order tshark
// found them.
struct TsharkFrame {
    std::string number;
    common::Bytes udp_payload;
    std::map<std::string, std::vector<std::string>> fields;
};

// `tshark -r pcap -Y filter -T fields` with udp.payload and `names`.
Result<std::vector<TsharkFrame>, std::string> tshark_frames(const std::filesystem::path& pcap,
                                                            const std::string& filter,
                                                            const std::vector<std::string>& names);

// The fields compare_generic_message reads.
const std::vector<std::string>& generic_message_fields();

// A generic message decoded by our codec from one DATA of a datagram.
struct DecodedSample {
    rtps::EntityId writer_id;
    rtps::SequenceNumber writer_sn = 0;
    MessageResult<ParticipantGenericMessage> message = unexpected(MessageError{});
};

// Every DATA in the datagram from a stateless or volatile secure writer, decoded.
std::vector<DecodedSample> generic_messages_in(const common::Bytes& datagram);

// Field-for-field comparison of tshark's view of a frame holding one generic message with our
// decoding of it: identities (GUIDs and sequence numbers), destination and endpoint GUIDs,
// message class, and per holder the class id, property names and values, binary property names,
// lengths and bytes. Returns one line per difference; empty when they agree.
std::vector<std::string> compare_generic_message(const TsharkFrame& frame,
                                                 const DecodedSample& sample);

std::string hex(common::ByteView bytes);

}  // namespace halvora::dds_security::testing
