// A Cyclone DDS participant with a writer and a reader of plant::Reading (Sensor.idl of the
// xtypes fixtures, compiled by idlc, so Cyclone announces its TypeInformation and answers type
// lookups for it). It stays up for --seconds, then deletes its participant.
//
//   cyclone_types_peer --topic T --domain N --seconds S

#include <dds/dds.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Sensor.h"

int main(int argc, char** argv) {
    std::string topic = "plant/Reading";
    long domain = 0;
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--topic") topic = argv[i + 1];
        else if (arg == "--domain") domain = std::strtol(argv[i + 1], nullptr, 10);
        else if (arg == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
        else {
            std::fprintf(stderr, "usage: cyclone_types_peer --topic T --domain N --seconds S\n");
            return 2;
        }
    }
    ::setenv("CYCLONEDDS_URI", "file://" HALVORA_CYCLONE_LO_CONFIG, 0);
    const dds_entity_t participant =
        dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
    if (participant < 0) {
        std::fprintf(stderr, "error: dds_create_participant: %s\n", dds_strretcode(participant));
        return 1;
    }
    const dds_entity_t t = dds_create_topic(participant, &plant_Reading_desc, topic.c_str(),
                                            nullptr, nullptr);
    const dds_entity_t w = t < 0 ? t : dds_create_writer(participant, t, nullptr, nullptr);
    const dds_entity_t r = w < 0 ? w : dds_create_reader(participant, t, nullptr, nullptr);
    if (r < 0) {
        std::fprintf(stderr, "error: creating endpoints: %s\n", dds_strretcode(r));
        dds_delete(participant);
        return 1;
    }
    dds_guid_t g;
    if (dds_get_guid(participant, &g) == DDS_RETCODE_OK) {
        std::fprintf(stderr, "guid ");
        for (int i = 0; i < 12; ++i) std::fprintf(stderr, "%02x", g.v[i]);
        std::fprintf(stderr, "\n");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    dds_delete(participant);
    return 0;
}
