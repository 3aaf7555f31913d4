# RTPS wire decoding: whole datagrams as they arrive on a socket, and parameter lists (inline
# QoS, discovery records). Both are seeded from the captured traffic.
halvora_fuzz(rtps_datagram
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtps_datagram_fuzz.cpp
  DEPS halvora_rtps
  SEEDS ${PROJECT_SOURCE_DIR}/tests/fixtures/rtps)
halvora_fuzz(rtps_parameter_list
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtps_parameter_list_fuzz.cpp
  DEPS halvora_rtps
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/rtps_parameter_list)
