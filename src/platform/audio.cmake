# Audio capture: PortAudio for real devices, libsndfile for the virtual microphone's WAV file. The imported
# targets are global so that test programs elsewhere in the tree can link them too.
pkg_check_modules(NUVEK_CAPTURE_PORTAUDIO REQUIRED IMPORTED_TARGET GLOBAL portaudio-2.0)
pkg_check_modules(NUVEK_CAPTURE_SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
target_link_libraries(nuvek_platform PRIVATE PkgConfig::NUVEK_CAPTURE_PORTAUDIO PkgConfig::NUVEK_CAPTURE_SNDFILE)
# ALSA's error handler, so that its messages reach the log (PortAudio links ALSA already); dlsym finds JACK's.
pkg_check_modules(NUVEK_CAPTURE_ALSA REQUIRED IMPORTED_TARGET GLOBAL alsa)
target_link_libraries(nuvek_platform PRIVATE PkgConfig::NUVEK_CAPTURE_ALSA ${CMAKE_DL_LIBS})
