halvora_fuzz(type_identifier
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/type_identifier_fuzz.cpp
  DEPS halvora_xtypes
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/type_identifier)
halvora_fuzz(type_object
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/type_object_fuzz.cpp
  DEPS halvora_xtypes
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/type_object)
halvora_fuzz(type_lookup
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/type_lookup_fuzz.cpp
  DEPS halvora_xtypes
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/type_lookup)
