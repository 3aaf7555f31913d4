halvora_fuzz(type_identifier
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/type_identifier_fuzz.cpp
  DEPS halvora_xtypes
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/type_identifier)
