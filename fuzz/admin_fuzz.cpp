// Arbitrary request bytes through the admin endpoint's parsing and routing: the response must
// always be a well-formed HTTP/1.1 answer whose Content-Length matches its body.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/admin.hpp"
#include "bridge/bridge_metrics.hpp"

namespace {

struct Fixture {
    halvora::telemetry::Registry registry;
    halvora::daemon::CatalogSnapshot catalog;
    halvora::daemon::StatusView status;
    Fixture() {
        (void)halvora::bridge::BridgeMetrics::register_in(registry);
        halvora::config::TopicConfig t;
        t.dds_name = "Odd\"Name\x01";
        t.history_depth = -1;
        catalog.routes.push_back(t);
        status.broker_url = "mqtt://<b>:1883";
        status.participants = [] {
            return std::vector<halvora::daemon::ParticipantSeen>{{"0102", "01.10"}};
        };
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    // The accept loop reads at most this much; the fuzzer may send more, which is fine too.
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const bool healthy = size % 2 == 0;
    const std::string response =
        halvora::daemon::admin_response(request, fixture.catalog, fixture.registry, healthy,
                                        &fixture.status);
    const std::string path = halvora::daemon::admin_request_path(request);
    if (path.find('?') != std::string::npos) std::abort();
    if (!response.starts_with("HTTP/1.1 ")) std::abort();
    const auto head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos) std::abort();
    const auto cl = response.find("Content-Length: ");
    if (cl == std::string::npos || cl > head_end) std::abort();
    const std::size_t length = std::strtoul(response.c_str() + cl + 16, nullptr, 10);
    if (response.size() - head_end - 4 != length) std::abort();
    return 0;
}
