#include "platform/linux/audio/audio_library_log.hpp"

#include "log/log.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace nuvek::platform {
namespace {

// One log line per library message: the line ends the libraries add are dropped; a text that would still break
// the line is shown escaped.
std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  bool plain = std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  return plain ? std::string(text) : log::debug_quoted(text);
}

// The shape of ALSA's own line ("ALSA lib conf.c:5180:(_snd_config_evaluate) …"), so that it reads as it would
// have on the terminal.
void on_alsa_message(const char* file, int line, const char* function, int err, const char* format, ...) {
  if (!log::enabled(log::Level::Debug, kAudioBackendLogTarget) || format == nullptr) return;
  std::string text;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (size > 0) {
    text.resize(static_cast<size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(size));
  }
  va_end(again);
  if (err != 0) text += std::string(": ") + snd_strerror(err);
  log::debug(kAudioBackendLogTarget, "ALSA lib {}:{}:({}) {}", file ? file : "?", line, function ? function : "?",
             one_line(text));
}

void on_jack_error(const char* message) {
  log::debug(kAudioBackendLogTarget, "JACK: {}", one_line(message ? message : ""));
}

void on_jack_info(const char* message) {
  log::debug(kAudioBackendLogTarget, "JACK info: {}", one_line(message ? message : ""));
}

// JACK is looked up in what is loaded already (PortAudio links it where its JACK host is built in) rather than
// linked: without JACK there is nothing to route, and the program gains no dependency on it.
void route_jack() {
  using Receiver = void (*)(const char*);
  using Setter = void (*)(Receiver);
  const std::pair<const char*, Receiver> setters[] = {{"jack_set_error_function", &on_jack_error},
                                                      {"jack_set_info_function", &on_jack_info}};
  for (const auto& [name, receiver] : setters) {
    if (void* symbol = ::dlsym(RTLD_DEFAULT, name)) reinterpret_cast<Setter>(symbol)(receiver);
  }
}

}  // namespace

void route_audio_library_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    // JACK starts a server for any client that does not ask otherwise; this asks for every client in the
    // process (PortAudio's host and ALSA's plug-in alike). A user who set it keeps their value.
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    snd_lib_error_set_handler(&on_alsa_message);
    route_jack();
  });
}

}  // namespace nuvek::platform
