# One static library per area: every .cpp of the area's folder (recursively) except main*.cpp files.
# Usage, in src/<area>/CMakeLists.txt:
#   nuvek_area(<area> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# gives target nuvek_<area>, with src/ as the include root ("area/header.hpp").
# Every warning of g++ is on for the project's own targets. Only the project's targets get these flags; every
# third-party header comes in as a system include (imported targets and pkg-config's IMPORTED_TARGET are SYSTEM;
# add any other library's include folder with SYSTEM), where the compiler does not warn. Designated initialisers
# that leave members at their defaults are intended, not a slip, so -Wmissing-field-initializers stays off; a struct
# whose fields have no defaults (the text options) makes each field a `text::Required`, and an initialiser that
# leaves one out then fails to compile in every configuration.
# A warning is an error only in the build that CI checks (NUVEK_WERROR, which scripts/test.sh turns on and the
# sanitizer build takes by default), so that a new one fails CI instead of joining a list nobody reads. Every
# other configuration, a user's release build or a benchmark's, only prints them: g++ 12's optimiser reports
# maybe-uninitialized, restrict, stringop-overflow, stringop-overread and array-bounds falsely inside the standard
# library (std::regex, std::optional of a variant, std::string concatenation and comparison), and which of them
# it reports shifts with the optimisation level and with inlining (a new file in a unity batch made an unchanged
# file's concatenation warn), so such a false alarm must never stop a build that CI does not check. Even with
# NUVEK_WERROR those kinds stay warnings, so that a developer's build is not stopped half-way by one that a
# change elsewhere caused; the build has none (a commented pragma or a rewrite at each known spot), and
# scripts/test.sh fails after the build when the project's own code printed any warning at all.
option(NUVEK_WERROR "Make the project's warnings errors (the build CI checks)" ${NUVEK_SANITIZE})
if(NUVEK_WERROR)
  set(NUVEK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers
      -Wno-error=maybe-uninitialized -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds)
else()
  set(NUVEK_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
endif()
# g++ 12 reports every optimised coroutine frame's sized delete as mismatched with its allocation; the sanitizer
# build's allocator checks the real pairs at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND NUVEK_WARNINGS -Wno-mismatched-new-delete)
endif()
# A target whose definitions differ from the precompiled header's host compiles without it: slower, not broken.
list(APPEND NUVEK_WARNINGS -Wno-error=invalid-pch)

function(nuvek_warnings target)
  target_compile_options(${target} PRIVATE ${NUVEK_WARNINGS})
endfunction()

function(nuvek_library name)
  cmake_parse_arguments(A "" "DIR" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main[^/]*\\.cpp$")
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    nuvek_warnings(${name})
    nuvek_use_pch(${name})
    nuvek_use_unity(${name})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${NUVEK_SRC_ROOT})
endfunction()

function(nuvek_area area)
  nuvek_library(nuvek_${area} ${ARGN})
endfunction()

# Tests of one area: every .cpp in tests/<area>/ becomes one executable test_<area>, discovered by CTest.
#   nuvek_area_tests(<area> DEPS <targets>... [ENV K=V...] [EXCLUDE <regex>...] [LABELS <label>...]
#                    [RESOURCE_LOCK <name>])
# RESOURCE_LOCK runs the area's tests one at a time among themselves (CTest still runs others beside them).
function(nuvek_area_tests area)
  cmake_parse_arguments(A "" "RESOURCE_LOCK" "DEPS;ENV;EXCLUDE;LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  # The shared test peers live in some areas' folders but are built once, as nuvek_test_peers.
  if(NUVEK_TEST_PEER_SOURCES)
    list(REMOVE_ITEM srcs ${NUVEK_TEST_PEER_SOURCES})
  endif()
  set(name test_${area})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  nuvek_warnings(${name})
  nuvek_use_pch(${name} TESTS)
  nuvek_use_unity(${name})
  target_compile_definitions(${name} PRIVATE
    NUVEK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" NUVEK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # An empty ENVIRONMENT value would be dropped on the way and take the next property's name as its value.
  if(A_LABELS AND A_ENV AND A_RESOURCE_LOCK)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${A_ENV}" LABELS "${A_LABELS}" RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  elseif(A_LABELS AND A_ENV)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${A_ENV}" LABELS "${A_LABELS}")
  elseif(A_LABELS AND A_RESOURCE_LOCK)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${A_LABELS}" RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  elseif(A_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${A_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
endfunction()

# A Google Benchmark program: nuvek_bench(<name> SOURCES <files>... DEPS <targets>...)
function(nuvek_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  nuvek_warnings(${name})
  nuvek_use_pch(${name})
  nuvek_use_unity(${name})
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt, in name order.
function(nuvek_add_subdirectories)
  file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT dirs)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
