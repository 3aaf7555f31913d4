# Build helpers shared by every module, test suite, fuzz target and benchmark.

add_library(halvora_warnings INTERFACE)
target_compile_options(halvora_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow
  $<$<BOOL:${HALVORA_WERROR}>:-Werror>)

# Codec modules opt into the conversion warnings: a silent truncation there is a wire bug.
add_library(halvora_strict_warnings INTERFACE)
target_compile_options(halvora_strict_warnings INTERFACE -Wconversion -Wsign-conversion)

# halvora_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [STRICT])
# One static library per module, named halvora_<name>. DEPS are the modules (or imported
# targets) that public headers need; PRIVATE_DEPS are used by the .cpp files only.
function(halvora_module name)
  cmake_parse_arguments(M "STRICT" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT M_SOURCES)
    # A module whose first source file has not been written yet: headers only for now.
    add_library(halvora_${name} INTERFACE)
    target_include_directories(halvora_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(halvora_${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(halvora_${name} STATIC ${M_SOURCES})
  target_include_directories(halvora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(halvora_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} halvora_warnings)
  if(M_STRICT)
    target_link_libraries(halvora_${name} PRIVATE halvora_strict_warnings)
  endif()
  if(HALVORA_FUZZ)
    target_compile_options(halvora_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# halvora_test(<suite> SOURCES ... DEPS ... [LABELS unit|integration|interop ...]
#              [TIMEOUT seconds])
# One GoogleTest binary per suite; every TEST becomes one CTest test carrying the labels.
function(halvora_test suite)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${suite}_test ${T_SOURCES})
  target_link_libraries(${suite}_test PRIVATE ${T_DEPS} halvora_test_support
                        GTest::gtest GTest::gmock GTest::gtest_main
                        halvora_warnings)
  target_compile_definitions(${suite}_test PRIVATE
    HALVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HALVORA_BINARY_DIR="${PROJECT_BINARY_DIR}"
    HALVORA_FIXTURES_DIR="${HALVORA_FIXTURES_DIR}")
  gtest_discover_tests(${suite}_test
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# halvora_fuzz(<name> SOURCES ... DEPS ... [SEEDS dir ...])
# With HALVORA_FUZZ the target is a libFuzzer binary that CTest runs for HALVORA_FUZZ_SECONDS
# over a scratch corpus seeded from SEEDS. Without it, the same entry point is linked against a
# small driver that replays the seed files once, so every build checks the seeds under its own
# sanitizers.
function(halvora_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS;SEEDS" ${ARGN})
  set(target fuzz_${name})
  if(HALVORA_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE ${F_DEPS} halvora_warnings)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME fuzz.${name}
      COMMAND ${target} -max_total_time=${HALVORA_FUZZ_SECONDS} -seed=${HALVORA_FUZZ_SEED}
              -timeout=10 -rss_limit_mb=2048
              -max_len=65536 -print_final_stats=1 ${corpus} ${F_SEEDS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz
                         TIMEOUT 600)
  elseif(HALVORA_TESTS)
    add_executable(${target} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${target} PRIVATE ${F_DEPS} halvora_warnings)
    add_test(NAME fuzz_replay.${name} COMMAND ${target} ${F_SEEDS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# halvora_bench(<name> SOURCES ... DEPS ...)
function(halvora_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark halvora_warnings)
  target_compile_definitions(bench_${name} PRIVATE
    HALVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" HALVORA_FIXTURES_DIR="${HALVORA_FIXTURES_DIR}")
endfunction()
