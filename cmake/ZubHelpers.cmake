# Build helpers shared by every folder.

# Adds DIR and each folder below it that holds a CMakeLists.txt; those files
# never call add_subdirectory themselves.
function(zub_add_subdirectories dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

# zub_add_library(<name> [SOURCES ...] [DEPS ...])
# One static library per source folder; by default every .cc of the folder.
function(zub_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${ZUB_SRC_DIR} ${CMAKE_BINARY_DIR}/generated)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# A program over the daemon's libraries (src/app, src/core, src/feature but
# the self-contained core/proto) runs the start-up wiring before main, as the
# daemon does first thing: zub_test_wiring in tests/support.
function(zub_link_wiring target)
  foreach(dep ${ARGN})
    if(dep MATCHES "^zub_(app|core|feature)_" AND NOT dep STREQUAL "zub_core_proto")
      target_link_libraries(${target} PRIVATE zub_test_wiring)
      return()
    endif()
  endforeach()
endfunction()

# zub_add_test(<name> [SOURCES ...] [DEPS ...])
# One GoogleTest binary per test folder; by default every *_test.cc of the folder.
function(zub_add_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${ZUB_TESTS_DIR})
  # Where the test data lies when no ZUB_TEST_DATA says (a binary run by hand).
  target_compile_definitions(${name} PRIVATE ZUB_TEST_DATA_DIR="${ZUB_TESTS_DIR}/data")
  target_link_libraries(${name} PRIVATE ${A_DEPS} zub_test_support GTest::gmock)
  zub_link_wiring(${name} ${A_DEPS})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 ENVIRONMENT "ZUB_TEST_DATA=${ZUB_TESTS_DIR}/data")
endfunction()

# zub_add_bench(<name> SOURCES ... [DEPS ...])
function(zub_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  zub_link_wiring(${name} ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZUB_BENCHES ${name})
endfunction()

# zub_add_fuzz(<name> SOURCES ... [DEPS ...])
# With ZUB_FUZZ a libFuzzer binary; otherwise the same entry point under a
# replay driver, registered as a test that runs the seed corpus.
function(zub_add_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(target fuzz_${name})
  if(ZUB_FUZZ)
    add_executable(${target} ${A_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cc)
    add_test(NAME fuzz_replay_${name}
      COMMAND ${target} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  zub_link_wiring(${target} ${A_DEPS})
endfunction()
