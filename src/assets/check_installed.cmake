# Stops the front-end build with a clear message when the front-end's packages were never installed.
if(NOT EXISTS "${MARK}")
  message(FATAL_ERROR "the front-end's packages are not installed (no ${MARK}): run scripts/setup.sh")
endif()
