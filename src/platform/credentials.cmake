# Credential store on Linux: the Secret Service through libsecret. Private: only the store's own source uses it.
pkg_check_modules(NUVEK_CREDENTIALS_LIBSECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)
target_link_libraries(nuvek_platform PRIVATE PkgConfig::NUVEK_CREDENTIALS_LIBSECRET)
