#pragma once
// Helpers shared by the reliable writer/reader tests: GUIDs, decoding of the messages an
// endpoint returns, and the routing of decoded submessages to a writer or reader the way the
// runtime does it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/datagram.hpp"
#include "rtps/reliable_reader.hpp"
#include "rtps/reliable_writer.hpp"

namespace halvora::common {
// Instants print as their offset from the start in failure messages.
inline void PrintTo(const Instant& at, std::ostream* os) {
    *os << at.since_start().count() << " ns after start";
}
}  // namespace halvora::common

namespace halvora::rtps::testing {

inline GuidPrefix prefix_of(std::uint8_t n) {
    GuidPrefix p;
    p.bytes.fill(0);
    p.bytes[0] = 0x01;
    p.bytes[1] = 0xF0;
    p.bytes[11] = n;
    return p;
}

inline const EntityId WRITER_ENTITY{{0x00, 0x00, 0x12}, 0x03};
inline const EntityId READER_ENTITY{{0x00, 0x00, 0x13}, 0x04};

inline Guid writer_guid() {
    return Guid{prefix_of(1), WRITER_ENTITY};
}
inline Guid reader_guid(std::uint8_t n) {
    return Guid{prefix_of(static_cast<std::uint8_t>(100 + n)), READER_ENTITY};
}

// Port numbers name the endpoints on the in-memory link: 7000 is the writer, 7000 + n reader n.
inline Locator locator_for(std::uint32_t port) {
    return Locator::udpv4({127, 0, 0, 1}, port);
}

inline ReaderProxy proxy_for_reader(std::uint8_t n) {
    ReaderProxy p;
    p.remote_reader_guid = reader_guid(n);
    p.unicast_locators = {locator_for(7000u + n)};
    return p;
}

inline WriterProxy proxy_for_writer() {
    WriterProxy p;
    p.remote_writer_guid = writer_guid();
    p.unicast_locators = {locator_for(7000)};
    return p;
}

inline ReliableWriterConfig writer_config(std::size_t readers) {
    ReliableWriterConfig c;
    c.writer_guid = writer_guid();
    for (std::size_t i = 1; i <= readers; ++i) {
        c.reader_proxies.push_back(proxy_for_reader(static_cast<std::uint8_t>(i)));
    }
    return c;
}

inline ReliableReaderConfig reader_config(std::uint8_t n) {
    ReliableReaderConfig c;
    c.reader_guid = reader_guid(n);
    c.writer_proxies = {proxy_for_writer()};
    return c;
}

// An instant on the tests' fake timeline, given as the time since the runtime started.
inline common::Instant at(common::Duration since_start) {
    return common::Instant::from_start(since_start);
}

// The decoded submessages of a list of messages, each with the prefix of its sender.
struct Decoded {
    GuidPrefix source;
    std::vector<ParsedSubmessage> submessages;
};

inline std::vector<Decoded> decode_all(const std::vector<OutboundDatagram>& datagrams) {
    std::vector<Decoded> out;
    for (const OutboundDatagram& d : datagrams) {
        auto parsed = decode_datagram(common::ByteView(d.bytes));
        EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
        if (!parsed) continue;
        out.push_back({parsed->guid_prefix, std::move(parsed->submessages)});
    }
    return out;
}

template <typename T>
std::vector<T> all_of(const std::vector<OutboundDatagram>& datagrams) {
    std::vector<T> out;
    for (Decoded& d : decode_all(datagrams)) {
        for (ParsedSubmessage& s : d.submessages) {
            if (auto* x = std::get_if<T>(&s)) out.push_back(std::move(*x));
        }
    }
    return out;
}

// The kinds of the submessages in a list of messages ("Data", "Heartbeat", ...), leaving out
// INFO_TS and INFO_DST, which only qualify the others.
inline std::vector<std::string> submessage_kinds(const std::vector<OutboundDatagram>& datagrams) {
    std::vector<std::string> out;
    for (const Decoded& d : decode_all(datagrams)) {
        for (const ParsedSubmessage& s : d.submessages) {
            if (std::holds_alternative<InfoTimestamp>(s) ||
                std::holds_alternative<UnknownSubmessage>(s)) {
                continue;
            }
            out.emplace_back(submessage_kind_name(s));
        }
    }
    return out;
}

// Sequence numbers of the DATA submessages in a list of messages.
inline std::vector<SequenceNumber> data_sns(const std::vector<OutboundDatagram>& datagrams) {
    std::vector<SequenceNumber> out;
    for (const DataSubmessage& d : all_of<DataSubmessage>(datagrams))
        out.push_back(d.writer_sn);
    return out;
}

// Feeds one received message to a reader as the runtime's receive path does: INFO_TS applies
// to what follows it, a HEARTBEAT is followed by tick_outbound.
inline void feed_reader(ReliableReader& reader, const common::Bytes& bytes, common::Instant now,
                        std::vector<DeliveredSample>& delivered,
                        std::vector<OutboundDatagram>& replies, std::size_t* gaps_seen = nullptr) {
    auto parsed = decode_datagram(common::ByteView(bytes));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    std::optional<Time> ts;
    for (const ParsedSubmessage& s : parsed->submessages) {
        if (const auto* info = std::get_if<InfoTimestamp>(&s)) {
            ts = info->timestamp;
        } else if (const auto* data = std::get_if<DataSubmessage>(&s)) {
            reader.handle_data(Guid{parsed->guid_prefix, data->writer_id}, *data, ts, delivered);
        } else if (const auto* frag = std::get_if<DataFragSubmessage>(&s)) {
            reader.handle_data_frag(Guid{parsed->guid_prefix, frag->writer_id}, *frag, ts, now,
                                    delivered);
        } else if (const auto* gap = std::get_if<GapSubmessage>(&s)) {
            if (gaps_seen) ++*gaps_seen;
            reader.handle_gap(Guid{parsed->guid_prefix, gap->writer_id}, *gap, delivered);
        } else if (const auto* hb = std::get_if<HeartbeatSubmessage>(&s)) {
            reader.handle_heartbeat(Guid{parsed->guid_prefix, hb->writer_id}, *hb, now, delivered);
            auto acks = reader.tick_outbound(now);
            ASSERT_TRUE(acks.has_value()) << acks.error().message();
            for (auto& a : *acks)
                replies.push_back(std::move(a));
        }
    }
}

// Feeds one received message to a writer: ACKNACK is followed by tick, as the runtime does.
inline void feed_writer(ReliableWriter& writer, const common::Bytes& bytes, common::Instant now,
                        std::vector<OutboundDatagram>& out) {
    auto parsed = decode_datagram(common::ByteView(bytes));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    for (const ParsedSubmessage& s : parsed->submessages) {
        if (const auto* ack = std::get_if<AckNackSubmessage>(&s)) {
            writer.handle_acknack(Guid{parsed->guid_prefix, ack->reader_id}, *ack);
            auto more = writer.tick(now, out);
            ASSERT_TRUE(more.has_value()) << more.error().message();
        } else if (const auto* nack = std::get_if<NackFragSubmessage>(&s)) {
            writer.handle_nackfrag(Guid{parsed->guid_prefix, nack->reader_id}, *nack);
        }
    }
}

}  // namespace halvora::rtps::testing
