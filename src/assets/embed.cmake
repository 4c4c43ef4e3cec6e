# Makes the table of embedded front-end files: every file of the front-end build folder DIST, compressed with
# the `brotli` command (BROTLI) into OUT_DIR/blobs, and OUT_DIR/embedded_table.cpp, which pulls the compressed
# bytes in with the assembler's .incbin and lists {key, media type, bytes}. The source is rewritten only when it
# changes; its assembler text names each compressed file's digest, so a compiler cache never serves an object
# of other bytes.
#   cmake -DDIST=<dir> -DOUT_DIR=<dir> -DBROTLI=<program> -P embed.cmake
cmake_minimum_required(VERSION 3.25)
foreach(v DIST OUT_DIR BROTLI)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "embed.cmake: ${v} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${DIST}")
  message(FATAL_ERROR "embed.cmake: no front-end build folder at ${DIST}")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "embed.cmake: ${DIST} has no index.html")
endif()

set(blobs "${OUT_DIR}/blobs")
file(REMOVE_RECURSE "${blobs}")
file(MAKE_DIRECTORY "${blobs}")

set(asm "")
set(decls "")
set(entries "")
set(pages "")
set(i 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "embed.cmake: a file name the table cannot carry: ${rel}")
  endif()
  set(blob "${blobs}/${i}.br")
  execute_process(COMMAND "${BROTLI}" --best --force --no-copy-stat --output=${blob} "${DIST}/${rel}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "embed.cmake: brotli failed on ${rel}: ${err}")
  endif()
  file(SIZE "${blob}" size)
  file(SHA256 "${blob}" digest)
  get_filename_component(ext "${rel}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(type "text/html")
    string(APPEND pages "    {\"/${rel}\", {}},\n")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript")
  elseif(ext STREQUAL ".css")
    set(type "text/css")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
    set(type "application/json")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain")
  else()
    set(type "application/octet-stream")
  endif()
  # The digest stands in the assembler text, which survives preprocessing: a compiler cache that hashes the
  # preprocessed source sees new bytes even when their size stays.
  string(APPEND asm "    \".balign 16\\n\"\n    \"nuvek_asset_${i}:  # ${rel} sha256 ${digest}\\n\"\n"
                    "    \".incbin \\\"${blob}\\\"\\n\"\n")
  string(APPEND decls "extern \"C\" const std::byte nuvek_asset_${i}[];\n")
  string(APPEND entries "    {\"/${rel}\", \"${type}\", {nuvek_asset_${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(source "// Made by src/assets/embed.cmake from the front-end build: do not edit.
#include \"assets/assets.hpp\"

#if defined(_WIN32)
#define NUVEK_ASSETS_RODATA \".section .rdata,\\\"dr\\\"\\n\"
#else
#define NUVEK_ASSETS_RODATA \".section .rodata\\n\"
#endif

asm(NUVEK_ASSETS_RODATA
${asm}    \".previous\\n\");

${decls}
namespace nuvek::assets {
namespace {

// Constant data: no code runs to make the table.
constexpr platform::EmbeddedFile kEmbeddedFiles[] = {
${entries}};

// Nothing injects an inline script into the pages, so no page needs a script hash.
constexpr platform::PageHashes kEmbeddedPages[] = {
${pages}};

constexpr platform::AssetTable kEmbeddedTable{kEmbeddedFiles, {}, kEmbeddedPages};

}  // namespace

const platform::AssetTable& embedded_table() { return kEmbeddedTable; }

}  // namespace nuvek::assets
")
file(CONFIGURE OUTPUT "${OUT_DIR}/embedded_table.cpp.new" CONTENT "${source}" @ONLY)
file(COPY_FILE "${OUT_DIR}/embedded_table.cpp.new" "${OUT_DIR}/embedded_table.cpp" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_DIR}/embedded_table.cpp.new")
