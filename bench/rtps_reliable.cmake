halvora_bench(rtps_reliable
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reliable_bench.cpp
  DEPS halvora_rtps)
