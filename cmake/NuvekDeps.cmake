# Third-party libraries, found once for every area. Each is a Debian package installed by scripts/setup.sh,
# except ONNX Runtime, which that script unpacks into the user's cache.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog 1.10 REQUIRED)
find_package(fmt REQUIRED)

if(DEFINED ENV{NUVEK_CACHE})
  set(_nuvek_cache "$ENV{NUVEK_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_nuvek_cache "$ENV{XDG_CACHE_HOME}/nuvek")
else()
  set(_nuvek_cache "$ENV{HOME}/.cache/nuvek")
endif()
set(NUVEK_ORT_ROOT "${_nuvek_cache}/onnxruntime-1.24.3" CACHE PATH "Unpacked ONNX Runtime (scripts/fetch-onnxruntime.sh)")
if(NOT EXISTS "${NUVEK_ORT_ROOT}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${NUVEK_ORT_ROOT}: run scripts/setup.sh")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${NUVEK_ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${NUVEK_ORT_ROOT}/include"
  INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT")
# Executables find the library where the set-up script put it.
set(CMAKE_BUILD_RPATH "${NUVEK_ORT_ROOT}/lib")
set(CMAKE_INSTALL_RPATH "${NUVEK_ORT_ROOT}/lib")
