#include "log/log.hpp"

#include <gtest/gtest.h>

namespace nuvek::log {
namespace {

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, DirectivesDecideByLongestTargetPrefix) {
  const FilterCase cases[] = {
      {"debug", Level::Debug, "nuvek_core::engine", true},
      {"debug", Level::Trace, "nuvek_core::engine", false},
      {"warn", Level::Info, "nuvek_core", false},
      {"warn", Level::Error, "nuvek_core", true},
      {"info,nuvek_core::engine=trace", Level::Trace, "nuvek_core::engine::actor", true},
      {"info,nuvek_core::engine=trace", Level::Trace, "nuvek_core::engineering", false},
      {"info,nuvek_core::engine=trace", Level::Debug, "nuvek_core::paste", false},
      {"nuvek_core=debug,nuvek_core::paste=error", Level::Warn, "nuvek_core::paste", false},
      {"nuvek_core=debug,nuvek_core::paste=error", Level::Debug, "nuvek_core::hotkey", true},
      // Without a bare level, targets no directive names are off.
      {"nuvek_core::engine=debug", Level::Error, "other", false},
      {"nuvek_core::engine", Level::Trace, "nuvek_core::engine", true},
      {"off", Level::Error, "nuvek_core", false},
      {"INFO", Level::Info, "x", true},
      {" debug , nuvek_core::paste = warn ", Level::Info, "nuvek_core::paste", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, UnparsableTextIsRefused) {
  for (const char* bad : {"", ",", "nuvek_core=", "nuvek_core=loud", "=debug", "a b", "[span]=debug", "x=debug=y"})
    EXPECT_FALSE(Filter::parse(bad)) << "'" << bad << "'";
}

TEST(LogFilter, UnsetOrUnparsableEnvironmentGivesInfo) {
  for (const char* value : {static_cast<const char*>(nullptr), "not a filter!", "debug"}) {
    if (value)
      setenv("NUVEK_LOG", value, 1);
    else
      unsetenv("NUVEK_LOG");
    auto o = options_from_env();
    bool debug_expected = value && std::string(value) == "debug";
    EXPECT_EQ(o.filter.enabled(Level::Debug, "nuvek_core"), debug_expected) << (value ? value : "(unset)");
    EXPECT_TRUE(o.filter.enabled(Level::Info, "nuvek_core"));
  }
  unsetenv("NUVEK_LOG");
}

TEST(LogColour, OffOnlyForANonEmptyValidUtf8NoColor) {
  EXPECT_TRUE(colour_from_env(nullptr));
  EXPECT_TRUE(colour_from_env(""));
  EXPECT_FALSE(colour_from_env("1"));
  EXPECT_FALSE(colour_from_env("yes \xc3\xa9"));
  EXPECT_TRUE(colour_from_env("\xff\xfe")) << "a value that is not valid Unicode leaves colours on";
  EXPECT_TRUE(colour_from_env("\xc3")) << "a truncated sequence is not valid Unicode";
  EXPECT_TRUE(colour_from_env("\xed\xa0\x80")) << "an encoded surrogate is not valid Unicode";
}

TEST(LogLine, CarriesLevelTargetMessageAndFieldsWithEscapesOnlyWithColour) {
  auto plain = format_line(false, Level::Warn, "nuvek_core::paste", "clipboard restore failed",
                           {kv("attempt", 2), kv("reason", "busy")});
  EXPECT_NE(plain.find(" WARN nuvek_core::paste: clipboard restore failed attempt=2 reason=busy"), std::string::npos)
      << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.size() > 27 && plain[4] == '-' && plain[10] == 'T' && plain[26] == 'Z', true) << plain;

  auto coloured = format_line(true, Level::Warn, "t", "m", {});
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(debug_quoted("Mic (USB)"), "\"Mic (USB)\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\te\x01\x7f\r"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\\r\"");
  EXPECT_EQ(debug_quoted(std::string_view("x\0y", 3)), "\"x\\0y\"");
  EXPECT_EQ(debug_quoted("Микрофон"), "\"Микрофон\"") << "text beyond ASCII passes unchanged";
}

TEST(LogWrite, FilteredEventsAreDroppedAndFieldsKept) {
  std::string captured;
  Options o;
  o.colour = false;
  o.filter = *Filter::parse("info,nuvek_core::engine=debug");
  install_for_test(o, &captured);
  debug("nuvek_core::paste", "hidden");
  debug("nuvek_core::engine::actor", "shown {}", 1);
  write(Level::Info, "nuvek::dictation", "dictation_attempt", {kv("outcome", "delivered")});
  EXPECT_EQ(captured.find("hidden"), std::string::npos);
  EXPECT_NE(captured.find("DEBUG nuvek_core::engine::actor: shown 1"), std::string::npos) << captured;
  EXPECT_NE(captured.find(" INFO nuvek::dictation: dictation_attempt outcome=delivered"), std::string::npos);
  EXPECT_FALSE(install(o)) << "a second process-wide install is refused";
}

}  // namespace
}  // namespace nuvek::log
