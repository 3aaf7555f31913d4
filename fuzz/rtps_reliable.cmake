halvora_fuzz(rtps_reliable
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reliable_fuzz.cpp
  DEPS halvora_rtps
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/rtps_reliable)
