# Bridge benchmark (bench/bridge_perf.py): a baseline bridge made of Debian's Cyclone DDS and
# libmosquitto, and the producers and consumers that drive it, ours and the broker alone.
# Types come from the test peers' IDL, generated here since the release preset has no tests.
find_package(CycloneDDS QUIET)
find_program(HALVORA_BENCH_IDLC idlc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HALVORA_BRIDGE_BENCH_MOSQUITTO QUIET IMPORTED_TARGET libmosquitto)

if(TARGET CycloneDDS::ddsc AND HALVORA_BENCH_IDLC AND TARGET PkgConfig::HALVORA_BRIDGE_BENCH_MOSQUITTO)
  halvora_cyclone_types(bench_bridge_types ${PROJECT_SOURCE_DIR}/tests/interop/peers/bench.idl
                        ${HALVORA_BENCH_IDLC})

  foreach(name baseline peer)
    add_executable(bench_bridge_${name} ${CMAKE_CURRENT_SOURCE_DIR}/bridge_${name}.cpp)
    target_include_directories(bench_bridge_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(bench_bridge_${name} PRIVATE
      bench_bridge_types PkgConfig::HALVORA_BRIDGE_BENCH_MOSQUITTO Threads::Threads halvora_warnings)
    set_target_properties(bench_bridge_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
      ${CMAKE_BINARY_DIR}/bench/bridge)
  endforeach()
else()
  message(STATUS "bridge benchmark: Cyclone DDS (cyclonedds-dev, idlc) or libmosquitto-dev missing, run scripts/deps.sh")
endif()
