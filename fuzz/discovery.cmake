halvora_fuzz(type_lookup_service
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/type_lookup_service_fuzz.cpp
  DEPS halvora_discovery
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/type_lookup_service)
