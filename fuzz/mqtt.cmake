halvora_fuzz(mqtt_publish
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_publish_fuzz.cpp
  DEPS halvora_mqtt_codec
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/mqtt_publish)

halvora_fuzz(mqtt_stream
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_stream_fuzz.cpp
  DEPS halvora_mqtt
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/mqtt_stream)
