# Builtin-topic records as their consumers (halvora-dds, the bridge's DDS graph) decode them.
halvora_fuzz(dcps_builtin_topics
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dcps_builtin_topics_fuzz.cpp
  DEPS halvora_dcps
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/corpus/dcps_builtin_topics)
