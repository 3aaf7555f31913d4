/*
 * Runs tshark over a capture, turns its tab-separated field output into frames, decodes the same
 * UDP payloads with the project's RTPS and generic-message codecs, and compares the two as lists
 * of strings. tshark_frames asks for the frame number and UDP payload first and then the named
 * fields, with every occurrence of a field joined by '|'. generic_messages_in keeps only DATA
 * submessages from the two builtin participant writers. compare_generic_message flattens a decoded
 * message into the same lists and reports one line per mismatch. Every field
 * compare_generic_message looks up must be among the names passed to tshark_frames, because the
 * lookup uses at().
 */
#include "pgm_tshark.hpp"

#include <sstream>
#include <variant>

#include "common/hex.hpp"
#include "dds_security/builtin_endpoints.hpp"
#include "rtps/datagram.hpp"
#include "support.hpp"

namespace halvora::dds_security::testing {

namespace {

// Empty input gives no cells rather than one empty cell, and "a||b" gives "a", "", "b". When find
// returns npos, at - start is still larger than what remains, so substr takes the rest of the
// string.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(sep, start);
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

// Reads pairs of hex digits. An odd trailing digit is dropped, and stoul throws on text that is
// not hex.
common::Bytes unhex(const std::string& text) {
    common::Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Joins the prefix bytes, the entity key and the entity kind into one hex string, the form
// compared against tshark's GUID fields.
std::string guid_hex(const rtps::Guid& g) {
    common::Bytes b(g.prefix.bytes.begin(), g.prefix.bytes.end());
    b.insert(b.end(), g.entity_id.entity_key.begin(), g.entity_id.entity_key.end());
    b.push_back(g.entity_id.entity_kind);
    return hex(b);
}

// Lists compare element by element, so order matters. A mismatch adds one line with each value cut
// to 80 characters, which keeps long hex readable; equal lists add nothing.
void expect(std::vector<std::string>& diffs, const std::string& what,
            const std::vector<std::string>& tshark, const std::vector<std::string>& ours) {
    if (tshark == ours) return;
    std::ostringstream line;
    line << what << ": tshark [";
    for (const auto& v : tshark)
        line << v.substr(0, 80) << ";";
    line << "] ours [";
    for (const auto& v : ours)
        line << v.substr(0, 80) << ";";
    line << "]";
    diffs.push_back(line.str());
}

}  // namespace

std::string hex(common::ByteView bytes) {
    return common::to_hex(bytes);
}

// Built once on first call. The order here fixes the column order tshark prints after the frame
// number and payload.
const std::vector<std::string>& generic_message_fields() {
    static const std::vector<std::string> names{
        "rtps.sm.seqNumber",
        "rtps.pgm.message_identity.source_guid",
        "rtps.pgm.dst_participant_guid",
        "rtps.pgm.dst_endpoint_guid",
        "rtps.pgm.src_endpoint_guid",
        "rtps.pgm.data_holder.message_class_id",
        "rtps.pgm.data_holder.class_id",
        "rtps.property_name",
        "rtps.property_value",
        "rtps.sequence_size",
        "rtps.param.userData",
    };
    return names;
}

Result<std::vector<TsharkFrame>, std::string> tshark_frames(const std::filesystem::path& pcap,
                                                            const std::string& filter,
                                                            const std::vector<std::string>& names) {
    // -n turns off name resolution. The -E options print every occurrence of a field joined by
    // '|', with tab between columns, so a field seen several times in one frame stays in one cell.
    std::vector<std::string> argv{
        "tshark", "-n",           "-r", pcap.string(),  "-Y", filter,
        "-T",     "fields",       "-E", "separator=/t", "-E", "occurrence=a",
        "-E",     "aggregator=|", "-e", "frame.number", "-e", "udp.payload"};
    for (const auto& n : names) {
        argv.push_back("-e");
        argv.push_back(n);
    }
    auto r = test_support::run_process(argv);
    if (!r) return unexpected(r.error());
    if (r->exit_code != 0) return unexpected("tshark failed: " + r->err);
    std::vector<TsharkFrame> frames;
    std::istringstream lines(r->out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells = split(line, '\t');
        // resize pads short lines with empty cells, so trailing fields tshark left empty become
        // empty lists instead of indexing past the end.
        cells.resize(names.size() + 2);
        TsharkFrame f;
        f.number = cells[0];
        // Column 0 is the frame number and column 1 the payload hex, so the named fields start at
        // index 2.
        f.udp_payload = unhex(cells[1]);
        for (std::size_t i = 0; i < names.size(); ++i)
            f.fields[names[i]] = split(cells[i + 2], '|');
        frames.push_back(std::move(f));
    }
    return frames;
}

std::vector<DecodedSample> generic_messages_in(const common::Bytes& datagram) {
    std::vector<DecodedSample> out;
    auto parsed = rtps::decode_datagram(common::ByteView(datagram));
    // A datagram that fails to parse yields no samples rather than an error; the caller's check on
    // the sample count reports it.
    if (!parsed) return out;
    for (const auto& sm : parsed->submessages) {
        const auto* d = std::get_if<rtps::DataSubmessage>(&sm);
        if (d == nullptr) continue;
        if (d->writer_id != ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER &&
            d->writer_id != ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_WRITER) {
            continue;
        }
        // The decode result is kept even when decoding failed, so compare_generic_message can
        // report the refusal as a difference.
        out.push_back(
            {d->writer_id, d->writer_sn, decode_generic_message(d->serialized_payload.view())});
    }
    return out;
}

std::vector<std::string> compare_generic_message(const TsharkFrame& frame,
                                                 const DecodedSample& sample) {
    std::vector<std::string> diffs;
    if (!sample.message) {
        diffs.push_back("our decoder refused it: " + sample.message.error().message());
        return diffs;
    }
    const ParticipantGenericMessage& m = *sample.message;
    // at() throws for a name that was not requested from tshark_frames.
    auto field = [&](const std::string& name) { return frame.fields.at(name); };

    // tshark lists the DATA's writerSN, then the two identities' sequence numbers.
    expect(diffs, "sequence numbers", field("rtps.sm.seqNumber"),
           {std::to_string(sample.writer_sn), std::to_string(m.message_identity.sequence_number),
            std::to_string(m.related_message_identity.sequence_number)});
    expect(diffs, "identity source GUIDs", field("rtps.pgm.message_identity.source_guid"),
           {guid_hex(m.message_identity.source_guid),
            guid_hex(m.related_message_identity.source_guid)});
    expect(diffs, "destination participant", field("rtps.pgm.dst_participant_guid"),
           {guid_hex(m.destination_participant_guid)});
    expect(diffs, "destination endpoint", field("rtps.pgm.dst_endpoint_guid"),
           {guid_hex(m.destination_endpoint_guid)});
    expect(diffs, "source endpoint", field("rtps.pgm.src_endpoint_guid"),
           {guid_hex(m.source_endpoint_guid)});
    expect(diffs, "message class", field("rtps.pgm.data_holder.message_class_id"),
           {m.message_class_id});

    // Names from text and binary properties of all holders go into one list, text before binary
    // within each holder. This matches the single tshark property-name field it is compared with.
    std::vector<std::string> class_ids, names, values, sizes, bytes;
    for (const auto& h : m.message_data) {
        class_ids.push_back(h.class_id);
        for (const auto& p : h.properties) {
            names.push_back(p.name);
            values.push_back(p.value);
        }
        for (const auto& p : h.binary_properties) {
            names.push_back(p.name);
            sizes.push_back(std::to_string(p.value.size()));
            // Binary values are compared as hex, the form in which the userData field holds them.
            bytes.push_back(hex(p.value));
        }
    }
    expect(diffs, "holder class ids", field("rtps.pgm.data_holder.class_id"), class_ids);
    expect(diffs, "property names", field("rtps.property_name"), names);
    expect(diffs, "property values", field("rtps.property_value"), values);
    expect(diffs, "binary lengths", field("rtps.sequence_size"), sizes);
    expect(diffs, "binary values", field("rtps.param.userData"), bytes);
    return diffs;
}

}  // namespace halvora::dds_security::testing
