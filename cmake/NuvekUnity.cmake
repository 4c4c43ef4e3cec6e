# Unity builds. Most of a translation unit's cost here is instantiating the same Asio, JSON and fmt templates
# (and, in the sanitizer build, instrumenting them) again in every file; compiling a target's files in batches
# pays for them once per batch. A file that includes Beast stays on its own: it is the heaviest unit of the build
# and, alone, it compiles in parallel with the batches.
#
# Files of one batch share a scope, so a name at file scope (an anonymous namespace's helper, a `static`
# function, a `using namespace`) has to be unique across the target's files.
option(NUVEK_UNITY "Compile each target's files in batches" ON)
set(NUVEK_UNITY_BATCH_SIZE 8 CACHE STRING "Files per unity batch")
# Inside a batch every file but the first is an included file, and g++ reports a coroutine frame that holds an
# anonymous-namespace type in an included file as if it sat in a shared header.
if(NUVEK_UNITY)
  list(APPEND NUVEK_WARNINGS -Wno-subobject-linkage)
endif()

function(nuvek_use_unity target)
  if(NOT NUVEK_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${NUVEK_UNITY_BATCH_SIZE})
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${dir}/${src}")
    endif()
    if(src MATCHES "\\.cpp$" AND EXISTS "${src}")
      file(STRINGS "${src}" beast REGEX "#include <boost/beast")
      if(beast)
        set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()
