# Helpers that keep every folder's CMakeLists.txt short and alike.

# qiv_area_library(<area> [DEPENDS targets...] [PACKAGES pkg-config modules...])
# One static library per runtime folder, made of every .cpp/.c below it.
# Each area exposes runtime/ as include root, so code includes "core/log.hpp",
# "net/network_message.hpp" and so on.
function(qiv_area_library area)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(target qiv_${area})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/runtime
                                                ${PROJECT_SOURCE_DIR}/runtime/include)
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} ${ARG_LIBS} Threads::Threads
                                    PRIVATE qiv_warnings)
    target_compile_definitions(${target} PRIVATE QIV_BUILDING_LIBRARY=1)
  else()
    # A folder whose code has not landed yet: headers only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/runtime
                                                   ${PROJECT_SOURCE_DIR}/runtime/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPENDS} ${ARG_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QIV_AREA_LIBRARIES ${target})
endfunction()

# qiv_add_test(<name> SOURCES ... [LIBS ...])
# A GoogleTest binary registered with CTest test by test.
function(qiv_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT QIV_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        qiv_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "QIV_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# qiv_add_benchmark(<name> SOURCES ... [LIBS ...])
function(qiv_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QIV_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark qiv_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_property(GLOBAL APPEND PROPERTY QIV_BENCHMARK_TARGETS ${name})
endfunction()

# qiv_add_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS dir])
# Built only in the clang fuzz build; scripts/test.sh runs each one briefly.
function(qiv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT QIV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qiv_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_property(GLOBAL APPEND PROPERTY QIV_FUZZ_TARGETS ${name})
endfunction()
