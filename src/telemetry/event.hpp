#pragma once
// Observability events: notable moments of the runtime's life (an endpoint created, a remote
// endpoint matched, an incompatible QoS), handed to a Sink.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora::telemetry {

enum class Level { Info, Warning, Error };

enum class Component { Dcps, Discovery, Rtps, Security, Transport, User };

// "dcps", "discovery", "rtps", "security", "transport", "user".
std::string_view to_text(Component component);

struct Event {
    using Attribute = std::pair<std::string, std::string>;

    std::string name;
    Level level = Level::Info;
    Component component = Component::Dcps;
    // In the order added; a key may occur more than once.
    std::vector<Attribute> attributes;

    Event(std::string_view event_name, Level event_level, Component event_component)
        : name(event_name), level(event_level), component(event_component) {}

    // Appends (key, value) and hands the event back, for chains:
    //   Event("user_reader.created", Level::Info, Component::Dcps).with_attr("topic", t)
    [[nodiscard]] Event with_attr(std::string_view key, std::string_view value) && {
        attributes.emplace_back(std::string(key), std::string(value));
        return std::move(*this);
    }
};

// Receives events. Shared between the runtime and its threads: `record` may be called from
// several threads at once, and implementations must allow that.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void record(const Event& event) = 0;
};

// Discards every event; the runtime's default.
class NullSink final : public Sink {
  public:
    void record(const Event&) override {}
};

}  // namespace halvora::telemetry
