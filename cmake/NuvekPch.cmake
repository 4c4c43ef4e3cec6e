# Precompiled headers. The standard library, Asio, JSON and fmt make up most of what every translation unit
# parses; compiled once into a header of one host target, the area libraries, the tests and the benchmarks reuse
# it. The targets are C++ only (a C source would be given the same header). A target whose options differ from the host's would be refused the header (-Winvalid-pch): keep the host's
# definitions those of the area libraries.
option(NUVEK_PCH "Precompile the common heavy headers" ON)

set(NUVEK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <expected>
  <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <nlohmann/json.hpp> <fmt/format.h>)

if(NUVEK_PCH)
  set(_nuvek_pch_source ${CMAKE_BINARY_DIR}/nuvek_pch.cpp)
  # Written only when it changes, so that configuring again rebuilds nothing.
  file(CONFIGURE OUTPUT ${_nuvek_pch_source} CONTENT "// Host of the shared precompiled header.\n")

  add_library(nuvek_pch STATIC ${_nuvek_pch_source})
  target_link_libraries(nuvek_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(nuvek_pch PRIVATE ${NUVEK_PCH_HEADERS})

  if(NUVEK_BUILD_TESTS)
    add_library(nuvek_test_pch STATIC ${_nuvek_pch_source})
    target_link_libraries(nuvek_test_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt
      Threads::Threads GTest::gtest GTest::gmock)
    target_precompile_headers(nuvek_test_pch PRIVATE ${NUVEK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# nuvek_use_pch(<target> [TESTS]): the target's C++ sources start from the shared precompiled header.
function(nuvek_use_pch target)
  cmake_parse_arguments(A "TESTS" "" "" ${ARGN})
  if(NOT NUVEK_PCH)
    return()
  endif()
  if(A_TESTS)
    target_precompile_headers(${target} REUSE_FROM nuvek_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM nuvek_pch)
  endif()
endfunction()
