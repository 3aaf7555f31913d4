// Feeds arbitrary text through environment expansion, the YAML subset reader and the
// configuration loader, and checks what holds for every input: the loader fails exactly when
// the reader fails (with the same error) or with one of its own errors, and a loaded route always
// has a DDS name, a type and an MQTT topic.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/assert.hpp"
#include "config/config.hpp"
#include "config/topic_template.hpp"
#include "config/yaml.hpp"

namespace {

using namespace halvora::config;

// Variables the seeds refer to, so that expansion feeds the reader something to parse.
bool set_environment() {
    ::setenv("HV_FUZZ_URL", "mqtts://broker:8883", 1);
    ::setenv("HV_FUZZ_EMPTY", "", 1);
    ::setenv("HV_FUZZ_BLOCK", "\n  - dds_name: Env::Topic\n    qos:\n      history:\n", 1);
    ::setenv("HV_FUZZ_NOT_UTF8", "\xC3(", 1);
    return true;
}

bool is_loader_error(const ConfigError& e) {
    return (e.kind == ConfigError::Kind::Syntax && e.text == "expected scalar") ||
           // Checked values name their key: "domain", "mqtt.receive_maximum",
           // "topics[].mqtt_topic", "scale_out.instance", ...
           (e.kind == ConfigError::Kind::BadValue && !e.text.empty()) ||
           (e.kind == ConfigError::Kind::MissingField && e.text == "topics[].dds_name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool env_ready = set_environment();
    (void)env_ready;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string expanded = yaml::expand_env_vars(text);
    if (text.find('$') == std::string_view::npos) {
        HV_ENFORCE(expanded == text, "expansion changed text without references");
    }
    HV_ENFORCE(yaml::unquote(text).size() <= text.size(), "unquote grew the text");

    auto root = yaml::parse(expanded);
    auto cfg = DaemonConfig::load_from_str(text);
    if (!root) {
        HV_ENFORCE(root.error().kind == ConfigError::Kind::Syntax, "reader error not Syntax");
        HV_ENFORCE(!cfg && cfg.error() == root.error(), "loader hid a reader error");
        return 0;
    }
    HV_ENFORCE(root->kind() == YamlNode::Kind::Map, "root is not a map");
    if (!cfg) {
        HV_ENFORCE(is_loader_error(cfg.error()), "unexpected loader error");
        return 0;
    }
    for (const TopicConfig& route : cfg->topics) {
        HV_ENFORCE(!route.dds_name.empty() && !route.dds_type.empty(), "route without names");
        HV_ENFORCE(!route.mqtt_topic.empty(), "route without MQTT topic");
        // A template that loaded is one the bridge can use.
        if (has_references(route.dds_name) || has_references(route.dds_partition)) {
            HV_ENFORCE(!filter_fault(route.mqtt_topic), "template with a malformed filter");
            const std::size_t n = wildcard_count(route.mqtt_topic);
            HV_ENFORCE(!pattern_fault(route.dds_name, n) && !pattern_fault(route.dds_partition, n),
                       "template with a malformed name");
        }
    }
    HV_ENFORCE(cfg->scale_instance < cfg->scale_instances, "scale-out instance out of range");
    if (auto address = parse_broker_url(cfg->broker_url)) {
        HV_ENFORCE(address->host.size() < cfg->broker_url.size(), "host longer than the URL");
    }
    return 0;
}
