// Structured, levelled logging for every area. A line is
//   2026-12-16T00:42:43.123456Z  WARN nuvek_core::paste: clipboard restore failed key=value
// written to standard output. The target names the emitting module ("nuvek_core::engine::actor"); the filter
// is read from NUVEK_LOG ("debug", or "nuvek_core::engine=trace,warn"), "info" when unset or unparsable.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvek::log {

// Most severe first, as the filter orders them: a filter level lets through itself and everything above.
enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

struct Field {
  std::string_view key;
  std::string value;
};

template <class V>
Field kv(std::string_view key, const V& value) {
  return Field{key, fmt::format("{}", value)};
}

// A level filter by target prefix: the longest directive whose target is the event's target or one of its
// `::` ancestors decides; otherwise the default level (None turns everything off).
class Filter {
 public:
  static Filter with_default(std::optional<Level> level);
  // "level", "target", "target=level", comma-separated; "off" is a level. Nothing on any fault.
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive allows; lets callers skip formatting quickly.
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> level;
  };
  std::optional<Level> default_level_ = Level::Info;
  std::vector<Directive> directives_;  // longest target first
};

struct Options {
  bool colour = true;
  Filter filter = Filter::with_default(Level::Info);
  // Standard error instead of standard output (the command bridge keeps standard output for its protocol).
  bool to_stderr = false;
};

// Colours stay on unless NO_COLOR holds a non-empty value that is valid UTF-8.
bool colour_from_env(const char* no_color_value);
// NUVEK_LOG and NO_COLOR, as start-up reads them.
Options options_from_env();

// Installs the process-wide logger. Returns false when one is installed already (start-up treats that as fatal).
bool install(Options options);
// Replaces the process-wide logger whatever was there (tests; a sink capturing into a string when given).
void install_for_test(Options options, std::string* capture = nullptr);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The text in double quotes with quotes, backslashes and control characters escaped ("\n", "\u{1}"), the way
// log lines and error texts show a value that came from outside.
std::string debug_quoted(std::string_view text);

// Formats the line a logger would write, without the line end (exposed for tests).
std::string format_line(bool colour, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

#define NUVEK_LOG_LEVEL_FN(name, level)                                                                               \
  inline void name(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {     \
    if (enabled(level, target)) write(level, target, message, fields);                                                \
  }                                                                                                                   \
  template <class A0, class... A>                                                                                     \
  void name(std::string_view target, fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {                          \
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)); \
  }
NUVEK_LOG_LEVEL_FN(error, Level::Error)
NUVEK_LOG_LEVEL_FN(warn, Level::Warn)
NUVEK_LOG_LEVEL_FN(info, Level::Info)
NUVEK_LOG_LEVEL_FN(debug, Level::Debug)
NUVEK_LOG_LEVEL_FN(trace, Level::Trace)
#undef NUVEK_LOG_LEVEL_FN

}  // namespace nuvek::log
