# Stops the front-end build with a clear message when the front-end's packages were never installed, or were
# installed from another lock file than the one checked out.
if(NOT EXISTS "${MARK}")
  message(FATAL_ERROR "the front-end's packages are not installed (no ${MARK}): run scripts/setup.sh")
endif()
file(SHA256 "${MARK}" _installed)
file(SHA256 "${LOCK}" _locked)
if(NOT _installed STREQUAL _locked)
  message(FATAL_ERROR "the front-end's packages were installed from another package-lock.json: run scripts/setup.sh")
endif()
