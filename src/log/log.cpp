#include "log/log.hpp"

#include "strings/ascii.hpp"
#include "strings/utf8.hpp"
#include "strings/white_space.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace nuvek::log {
namespace {

// A level name, or "off" (which leaves `out` empty); false for anything else.
bool parse_level(std::string_view text, std::optional<Level>& out) {
  const std::string lower = strings::ascii_lower(text);
  static const std::pair<std::string_view, std::optional<Level>> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"warning", Level::Warn}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}, {"off", std::nullopt},
  };
  for (const auto& [name, level] : kNames) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(),
                     [](char c) { return strings::is_ascii_alnum(c) || c == '_' || c == ':' || c == '-'; });
}

// Keeps the lines a test asks for; the real logger writes standard output.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::string* out) : out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    out_->append(msg.payload.data(), msg.payload.size());
    out_->push_back('\n');
  }
  void flush_() override {}

 private:
  std::string* out_;
};

struct Installed {
  Options options;
  std::shared_ptr<spdlog::logger> logger;
};

std::mutex g_mutex;
std::shared_ptr<const Installed> g_installed;  // read under g_mutex; swapped whole
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

std::shared_ptr<const Installed> current() {
  std::lock_guard lock(g_mutex);
  return g_installed;
}

void set(Options options, std::shared_ptr<spdlog::sinks::sink> sink) {
  auto logger = std::make_shared<spdlog::logger>("nuvek", std::move(sink));
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  auto max = options.filter.max_level();
  g_max_level.store(max ? static_cast<int>(*max) : 0);
  auto inst = std::make_shared<const Installed>(Installed{std::move(options), std::move(logger)});
  std::lock_guard lock(g_mutex);
  g_installed = std::move(inst);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

Filter Filter::with_default(std::optional<Level> level) {
  Filter f;
  f.default_level_ = level;
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  // As in the usual directive syntax, targets that no directive names are off unless a bare level is given.
  Filter f = with_default(std::nullopt);
  bool any = false;
  while (!text.empty() || !any) {
    auto comma = text.find(',');
    auto part = strings::trim_white_space(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) {
      if (text.empty()) break;
      continue;
    }
    any = true;
    auto eq = part.find('=');
    std::optional<Level> level;
    if (eq == std::string_view::npos) {
      if (parse_level(part, level)) {
        f.default_level_ = level;
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      auto target = strings::trim_white_space(part.substr(0, eq));
      if (!parse_level(strings::trim_white_space(part.substr(eq + 1)), level) || !valid_target(target))
        return std::nullopt;
      f.directives_.push_back({std::string(target), level});
    }
  }
  if (!any) return std::nullopt;
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.size() >= d.target.size() && target.substr(0, d.target.size()) == d.target &&
        (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::")) {
      return d.level && level <= *d.level;
    }
  }
  return default_level_ && level <= *default_level_;
}

std::optional<Level> Filter::max_level() const {
  std::optional<Level> max = default_level_;
  for (const auto& d : directives_) {
    if (d.level && (!max || *d.level > *max)) max = d.level;
  }
  return max;
}

bool colour_from_env(const char* no_color_value) {
  if (no_color_value == nullptr) return true;
  std::string_view v(no_color_value);
  return v.empty() || !strings::valid_utf8(v);
}

Options options_from_env() {
  Options o;
  o.colour = colour_from_env(std::getenv("NO_COLOR"));
  if (const char* f = std::getenv("NUVEK_LOG")) {
    if (auto parsed = Filter::parse(f)) o.filter = std::move(*parsed);
  }
  return o;
}

bool install(Options options) {
  {
    std::lock_guard lock(g_mutex);
    if (g_installed) return false;
  }
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (options.to_stderr) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  set(std::move(options), std::move(sink));
  return true;
}

void install_for_test(Options options, std::string* capture) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (capture != nullptr) {
    sink = std::make_shared<CaptureSink>(capture);
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  set(std::move(options), std::move(sink));
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  auto inst = current();
  if (!inst) return level <= Level::Info;  // before install: what the default filter would pass
  return inst->options.filter.enabled(level, target);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_line(bool colour, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);

  std::string line;
  line.reserve(64 + target.size() + message.size());
  auto dim = [&](std::string_view s) {
    if (colour) line += "\x1b[2m";
    line += s;
    if (colour) line += "\x1b[0m";
  };
  dim(fmt::format("{}.{:06}Z", stamp, micros));
  line += ' ';
  if (colour) {
    switch (level) {
      case Level::Error: line += "\x1b[31m"; break;
      case Level::Warn: line += "\x1b[33m"; break;
      case Level::Info: line += "\x1b[32m"; break;
      case Level::Debug: line += "\x1b[34m"; break;
      case Level::Trace: line += "\x1b[35m"; break;
    }
  }
  line += fmt::format("{:>5}", level_name(level));
  if (colour) line += "\x1b[0m";
  line += ' ';
  dim(fmt::format("{}:", target));
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += f.key;
    if (colour) line += "\x1b[0m";
    line += '=';
    line += f.value;
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto inst = current();
  if (!inst) {
    // Before start-up installs the logger (and in library tests): a plain line on standard error.
    if (level <= Level::Info) {
      auto line = format_line(false, level, target, message, fields);
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    return;
  }
  if (!inst->options.filter.enabled(level, target)) return;
  auto line = format_line(inst->options.colour, level, target, message, fields);
  inst->logger->log(spdlog::level::info, line);
}

}  // namespace nuvek::log
