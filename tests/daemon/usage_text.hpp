#pragma once
// The usage text as users see it, written out byte for byte (U+2014 is E2 80 94, U+2194 is
// E2 86 94) so that the tests do not compare the program's text with itself.

inline constexpr const char* USAGE_TEXT =
    "halvora-mqtt-bridged 1.0 \xE2\x80\x94 DDS\xE2\x86\x94MQTT-5 bridge daemon\n"
    "\n"
    "USAGE:\n"
    "    halvora-mqtt-bridged [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    --config <FILE>        Path to the config file (YAML)\n"
    "    --broker <URL>         MQTT broker URL (mqtt://, mqtts://)\n"
    "    --client-id <ID>       MQTT client ID\n"
    "    --domain <ID>          DDS domain ID (default 0)\n"
    "    --username <USER>      MQTT username\n"
    "    --password <PASS>      MQTT password\n"
    "    --tls-ca <FILE>        CA cert \xE2\x80\x94 L5 stub\n"
    "    --tls-cert <FILE>      Client cert \xE2\x80\x94 L5 stub\n"
    "    --tls-key <FILE>       Client key \xE2\x80\x94 L5 stub\n"
    "    --topic <DDS:MQTT>     Topic override (repeatable)\n"
    "    --log-level <LEVEL>    trace/debug/info/warn/error\n"
    "    --metrics <ADDR>       Prometheus listen \xE2\x80\x94 L5 stub\n"
    "    --check-config         Check the configuration, print the routes, exit\n"
    "    --version              Version info\n"
    "    --help                 Help\n"
    "\n"
    "EXIT CODES:\n"
    "    0   normal shutdown\n"
    "    1   config error\n"
    "    2   broker connect error\n"
    "    3   DDS discovery error\n"
    "    4   TLS error\n"
    "    5   auth error\n";
