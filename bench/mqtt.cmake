# MQTT benchmarks: plain executables that start their own Mosquitto on an ephemeral loopback
# port (with the tests' broker fixture) and print each figure beside a libmosquitto client doing
# the same work in the same run.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HALVORA_LIBMOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)

foreach(name throughput latency)
  add_executable(bench_mqtt_${name}
    ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_${name}.cpp
    ${PROJECT_SOURCE_DIR}/tests/mqtt/broker_fixture.cpp)
  target_include_directories(bench_mqtt_${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/mqtt ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_mqtt_${name} PRIVATE
    halvora_mqtt halvora_test_support PkgConfig::HALVORA_LIBMOSQUITTO Threads::Threads
    halvora_warnings)
  set_target_properties(bench_mqtt_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
    ${CMAKE_BINARY_DIR}/bench/mqtt)
endforeach()
