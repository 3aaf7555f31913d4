# RTPS datagram decoding and message building, each beside memcpy of the same bytes.
halvora_bench(rtps_wire
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtps_wire_bench.cpp
  DEPS halvora_rtps)
