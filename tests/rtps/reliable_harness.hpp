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
#include "rtps/receive_dispatcher.hpp"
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
                std::holds_alternative<InfoDestination>(s) ||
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

// Feeds one received message to a reader through the receive dispatcher, as the runtime's
// receive path does: INFO_TS applies to what follows it, a HEARTBEAT is followed by
// tick_outbound.
inline void feed_reader(ReliableReader& reader, const common::Bytes& bytes, common::Instant now,
                        std::vector<DeliveredSample>& delivered,
                        std::vector<OutboundDatagram>& replies, std::size_t* gaps_seen = nullptr) {
    auto parsed = decode_datagram(common::ByteView(bytes));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    struct Handler final : SubmessageHandler {
        ReliableReader& reader;
        common::Instant now;
        std::vector<DeliveredSample>& delivered;
        std::vector<OutboundDatagram>& replies;
        std::size_t* gaps_seen;
        bool failed = false;
        Handler(ReliableReader& r, common::Instant n, std::vector<DeliveredSample>& d,
                std::vector<OutboundDatagram>& o, std::size_t* g)
            : reader(r), now(n), delivered(d), replies(o), gaps_seen(g) {}
        void on_data(const ReceiveState& st, const Guid& w, const DataSubmessage& d) override {
            reader.handle_data(w, d, st.timestamp, delivered);
        }
        void on_data_frag(const ReceiveState& st, const Guid& w,
                          const DataFragSubmessage& f) override {
            reader.handle_data_frag(w, f, st.timestamp, now, delivered);
        }
        void on_gap(const ReceiveState&, const Guid& w, const GapSubmessage& g) override {
            if (gaps_seen) ++*gaps_seen;
            reader.handle_gap(w, g, delivered);
        }
        void on_heartbeat(const ReceiveState&, const Guid& w,
                          const HeartbeatSubmessage& hb) override {
            reader.handle_heartbeat(w, hb, now, delivered);
            auto acks = reader.tick_outbound(now);
            if (!acks) {
                failed = true;
                return;
            }
            for (auto& a : *acks)
                replies.push_back(std::move(a));
        }
    } handler(reader, now, delivered, replies, gaps_seen);
    dispatch_submessages(*parsed, reader.guid().prefix, handler);
    ASSERT_FALSE(handler.failed) << "tick_outbound failed";
}

// Feeds one received message to a writer: ACKNACK is followed by tick, as the runtime does.
inline void feed_writer(ReliableWriter& writer, const common::Bytes& bytes, common::Instant now,
                        std::vector<OutboundDatagram>& out) {
    auto parsed = decode_datagram(common::ByteView(bytes));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    struct Handler final : SubmessageHandler {
        ReliableWriter& writer;
        common::Instant now;
        std::vector<OutboundDatagram>& out;
        bool failed = false;
        Handler(ReliableWriter& w, common::Instant n, std::vector<OutboundDatagram>& o)
            : writer(w), now(n), out(o) {}
        void on_acknack(const ReceiveState&, const Guid& r, const AckNackSubmessage& a) override {
            writer.handle_acknack(r, a);
            if (!writer.tick(now, out)) failed = true;
        }
        void on_nackfrag(const ReceiveState&, const Guid& r,
                         const NackFragSubmessage& n) override {
            writer.handle_nackfrag(r, n);
        }
    } handler(writer, now, out);
    dispatch_submessages(*parsed, writer.guid().prefix, handler);
    ASSERT_FALSE(handler.failed) << "tick failed";
}

}  // namespace halvora::rtps::testing
