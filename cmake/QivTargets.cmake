# Helpers that keep every folder's CMakeLists.txt short and alike.

# qiv_area_library(<area> [DEPENDS targets...] [PACKAGES pkg-config modules...]
#                  [EXCLUDE sources...])
# One static library per runtime folder, made of every .cpp/.c below it but those named
# by EXCLUDE (relative to the folder), which the folder builds some other way.
# Each area exposes runtime/ as include root, so code includes "core/log.hpp",
# "net/network_message.hpp" and so on.
function(qiv_area_library area)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  file(GLOB_RECURSE tier_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.simd.cpp)
  if(tier_sources)
    list(REMOVE_ITEM sources ${tier_sources})
  endif()
  set(target qiv_${area})
  if(sources OR tier_sources)
    add_library(${target} STATIC ${sources})
    qiv_simd_tiers(${target} ${tier_sources})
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

# SIMD kernels: every "*.simd.cpp" of an area is compiled once per tier, from the
# same source, with that tier's instruction-set flags and two macros:
#   QIV_SIMD_TIER       sse41 | avx | avx2
#   QIV_SIMD_NAMESPACE  tier_sse41 | tier_avx | tier_avx2
# A kernel source puts all of its code inside namespace QIV_SIMD_NAMESPACE (or an
# anonymous namespace) so that no inline function compiled for a higher tier can be
# picked by the linker for a lower one; the dispatcher chooses one tier's table from
# the processor features read once at load.
set(QIV_SIMD_TIERS sse41 avx avx2)
set(QIV_SIMD_FLAGS_sse41 -msse4.1)
set(QIV_SIMD_FLAGS_avx -mavx)
set(QIV_SIMD_FLAGS_avx2 -mavx2 -mbmi -mbmi2)
function(qiv_simd_tiers target)
  set(tier_sources ${ARGN})
  if(NOT tier_sources)
    return()
  endif()
  foreach(tier IN LISTS QIV_SIMD_TIERS)
    set(objects ${target}_${tier})
    add_library(${objects} OBJECT ${tier_sources})
    target_compile_options(${objects} PRIVATE ${QIV_SIMD_FLAGS_${tier}} -ffp-contract=off)
    target_compile_definitions(${objects} PRIVATE QIV_SIMD_TIER=${tier}
                                                  QIV_SIMD_NAMESPACE=tier_${tier}
                                                  QIV_BUILDING_LIBRARY=1)
    target_include_directories(${objects} PRIVATE ${PROJECT_SOURCE_DIR}/runtime
                                                  ${PROJECT_SOURCE_DIR}/runtime/include)
    target_link_libraries(${objects} PRIVATE qiv_warnings)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${objects}>)
  endforeach()
endfunction()

# Linked into every test program: its temporary files (lock files, logs) go into a folder of
# its own, removed at the end, and outside the tests' Avahi namespaces it reaches no system bus,
# so no mDNS browsing goes through the machine's own Avahi daemon.
set(QIV_TEST_PROGRAM_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/own_temp_folder.cpp
                             ${PROJECT_SOURCE_DIR}/tests/support/no_machine_bus.cpp)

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
  # Test programs never read the plugin file of the user running them (tests that need plugin
  # files point the same seam at homes of their own).
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/no_real_home.cpp)
  target_sources(${name} PRIVATE ${QIV_TEST_PROGRAM_SOURCES})
  target_link_libraries(${name} PRIVATE qiv_plugins)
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
  # Benchmarks that start the worker keep its mDNS browsing off the machine's daemon too.
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/no_machine_bus.cpp)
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
