# The configuration file: environment expansion, the YAML subset reader and the key loader.
halvora_fuzz(config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp
  DEPS halvora_config
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/corpus/config ${PROJECT_SOURCE_DIR}/examples)
