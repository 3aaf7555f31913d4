# Builtin-topic decoders (SPDP, SEDP, writer liveliness, property lists), seeded with the captured
# Cyclone DDS and Fast DDS datagrams.
foreach(target participant_data publication_data subscription_data participant_message_data
               property_list)
  halvora_fuzz(${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}_fuzz.cpp
    DEPS halvora_rtps
    SEEDS ${PROJECT_SOURCE_DIR}/tests/fixtures/rtps)
endforeach()
