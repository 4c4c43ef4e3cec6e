/*
 * Runs the settings store on real files in temporary folders: what getters make of stored JSON,
 * what setters and preferences write, and what is left after a failure. Plain text, flag and float
 * access goes through `detail::stored`, while integers, preferences and the device identifier are
 * asked of `Settings` itself. Handles on one folder share their state, so a test that wants a new
 * run lets its earlier handles go out of scope before it opens the folder again. Failures are made
 * on the disk, with a file or folder in the wrong place, or by killing a forked child in the
 * middle of a save. Threads and a runtime then check who may save at the same time, and from
 * where.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
// g++ 12 takes std::regex's moves of its own automaton states for reads of uninitialised members (a false
// positive inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "settings/stored_form_internal.hpp"
#include "runtime/runtime.hpp"
#include "settings/save_stages.hpp"
#include "settings/settings.hpp"
#include "temp_folder.hpp"

namespace nuvek::settings {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// The order of a directory listing is unspecified, so callers expect a single copy or compare the
// contents as a set. The iterator throws when the folder does not exist, so something must have
// been written there first.
std::vector<std::filesystem::path> corrupt_copies(const TempFolder& t) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(t.config()))
    if (e.path().filename().string().starts_with("nuvek.store.json.corrupt-")) out.push_back(e.path());
  return out;
}

// Goes to the disk and not through a handle, so it shows what was saved rather than what is in
// memory. Text that is not JSON throws and so fails the test.
json file_json(const TempFolder& t) { return json::parse(read_text(t.store())); }

// What each getter makes of one stored JSON value.
struct TypedCase {
  // Raw JSON text for the key `k`. An empty optional in the fields below means that this getter
  // must yield nothing.
  const char* stored;
  std::optional<std::string> as_string;
  std::optional<bool> as_bool;
  std::optional<double> as_f64;
  std::optional<int64_t> as_i64;
};

// An integer answers two getters: `1` gives 1.0 and 1. Written with a fraction or exponent it is a
// float, so `1.0` and `1e3` give no integer. 9223372036854775807 is the largest int64_t; one more
// no longer fits and is left to the float getter. 18446744073709551615 has no exact double and
// rounds up to 2^64, which is why the expected value ends in 616.
TEST(SettingsGetters, YieldAValueOnlyForTheirOwnJsonType) {
  const TypedCase cases[] = {
      {R"("text")", "text", {}, {}, {}},
      {R"("")", "", {}, {}, {}},
      {R"("false")", "false", {}, {}, {}},
      {"true", {}, true, {}, {}},
      {"false", {}, false, {}, {}},
      {"1", {}, {}, 1.0, 1},
      {"-5", {}, {}, -5.0, -5},
      {"0", {}, {}, 0.0, 0},
      {"1.0", {}, {}, 1.0, {}},
      {"1e3", {}, {}, 1000.0, {}},
      {"0.35", {}, {}, 0.35, {}},
      {"9223372036854775807", {}, {}, 9223372036854775807.0, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", {}, {}, -9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", {}, {}, 9223372036854775808.0, {}},
      {"18446744073709551615", {}, {}, 18446744073709551616.0, {}},
      {"null", {}, {}, {}, {}},
      {"[1]", {}, {}, {}, {}},
      {R"({"a":1})", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    TempFolder t;
    write_text(t.store(), std::string(R"({"k":)") + c.stored + "}");
    Settings s(t.config());
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string("k"), c.as_string) << c.stored;
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_bool("k"), c.as_bool) << c.stored;
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_f64("k"), c.as_f64) << c.stored;
    EXPECT_EQ(s.get_i64("k"), c.as_i64) << c.stored;
    // An absent key gives the same nothing as a value of another type, so this getter cannot tell
    // the two apart.
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string("absent"), std::nullopt);
  }
}

TEST(SettingsSetters, StoreTheirJsonTypeAndSaveBeforeReturning) {
  TempFolder t;
  Settings s(t.config());
  ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_string("s", "héllo"));
  ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_bool("b", false));
  ASSERT_TRUE(s.set_i64("i", -42));
  // A double holds each integer exactly just up to 2^53, so this value would come back changed if
  // it passed through one on its way to the file.
  ASSERT_TRUE(s.set_i64("max", std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_f64("f", 0.1));
  // The handle is still open here, so the file can match just if each setter saved before it
  // returned.
  EXPECT_EQ(file_json(t),
            (json{{"s", "héllo"}, {"b", false}, {"i", -42}, {"max", std::numeric_limits<int64_t>::max()}, {"f", 0.1}}));
  EXPECT_EQ(s.get_i64("max"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(::nuvek::settings::detail::stored(s).get_f64("f"), 0.1);  // the saved text reads back to the same double

  // A key can change type; the old type's getter then yields nothing.
  ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_string("b", "now text"));
  EXPECT_EQ(::nuvek::settings::detail::stored(s).get_bool("b"), std::nullopt);
  // The new value takes the old one's place under the same key, in the file as well as in memory.
  EXPECT_EQ(file_json(t)["b"], "now text");
}

TEST(SettingsSetters, TextThatIsNotUtf8IsRefusedAndNothingChanges) {
  TempFolder t;
  Settings s(t.config());
  ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_string("k", "ok"));
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
  EXPECT_FALSE(::nuvek::settings::detail::stored(s).set_string("k", "\xff\xfe"));
  // The key is checked as the value is: 0xC3 opens a two-byte character whose second byte is
  // missing here.
  EXPECT_FALSE(::nuvek::settings::detail::stored(s).set_bool("\xc3", true));
  EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string("k"), "ok");
  // Neither a changed `k` nor a second key may have reached the file.
  EXPECT_EQ(file_json(t), (json{{"k", "ok"}}));
}

TEST(SettingsSetters, NonFiniteFloatsAreStoredAsNull) {
  TempFolder t;
  Settings s(t.config());
  // JSON has no way to write these three values. The setter still reports success, and a later
  // read finds nothing, as for an absent key.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // A finite value goes in first in each round, so the null below must come from this round's
    // second call and not from the round before.
    ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_f64("f", 1.5));
    ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_f64("f", v));
    EXPECT_TRUE(file_json(t)["f"].is_null()) << v;
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_f64("f"), std::nullopt) << v;
  }
}

// What a preference of each kind reads from one stored value: the value when it has the kind's JSON type, the
// default otherwise; a stored empty text follows the key's own rule.
TEST(SettingsPreferences, ReadTheirTypeOrTheirDefaultAndTheEmptyTextByTheKeysRule) {
  // The fallbacks differ from the values stored in the cases (true against false, 0.25 against
  // 0.5), so a result shows whether the stored value or the default was read.
  constexpr FlagKey flag{"settings.flag", true};
  constexpr NumberKey number{"settings.number", 0.25};
  constexpr TextKey text{"settings.text", "fallback"};
  constexpr TextKey text_or_default{
      .key = "settings.textOrDefault", .fallback = "fallback", .empty_reads_default = true};
  constexpr OptionalTextKey optional{"settings.optional"};
  constexpr OptionalTextKey optional_or_absent{.key = "settings.optionalOrAbsent", .empty_reads_absent = true};
  // The same stored value is put under all six keys, so one row shows what each kind of preference
  // makes of it. The empty text is the row that sets them apart: it reads as "", "fallback", ""
  // and nothing for the four text kinds.
  struct Case {
    const char* stored;  // nullptr: every key absent
    bool flag;
    double number;
    std::string text;
    std::string text_or_default;
    std::optional<std::string> optional;
    std::optional<std::string> optional_or_absent;
  };
  const Case cases[] = {
      {nullptr, true, 0.25, "fallback", "fallback", std::nullopt, std::nullopt},
      {"false", false, 0.25, "fallback", "fallback", std::nullopt, std::nullopt},
      {"0.5", true, 0.5, "fallback", "fallback", std::nullopt, std::nullopt},
      {R"("")", true, 0.25, "", "fallback", "", std::nullopt},
      {R"("x")", true, 0.25, "x", "x", "x", "x"},
      {"null", true, 0.25, "fallback", "fallback", std::nullopt, std::nullopt},
      {"[true]", true, 0.25, "fallback", "fallback", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = c.stored ? c.stored : "<absent>";
    TempFolder t;
    // When nothing is stored this is written as `{}`: the file exists and parses but has no keys.
    json doc = json::object();
    if (c.stored)
      for (auto key : {flag.key, number.key, text.key, text_or_default.key, optional.key, optional_or_absent.key})
        doc[std::string(key)] = json::parse(c.stored);
    write_text(t.store(), doc.dump());
    // Held in an optional so that both forms can be tested on one store: the member `get`, and the
    // free `get` that also accepts a missing store.
    const std::optional<Settings> s(std::in_place, t.config());
    EXPECT_EQ(s->get(flag), c.flag) << label;
    EXPECT_EQ(s->get(number), c.number) << label;
    EXPECT_EQ(s->get(text), c.text) << label;
    EXPECT_EQ(s->get(text_or_default), c.text_or_default) << label;
    EXPECT_EQ(s->get(optional), c.optional) << label;
    EXPECT_EQ(s->get(optional_or_absent), c.optional_or_absent) << label;
    // The same through the form for a store that may be missing.
    EXPECT_EQ(get(s, text_or_default), c.text_or_default) << label;
    EXPECT_EQ(get(s, optional_or_absent), c.optional_or_absent) << label;
  }

  // Without a store every preference reads as its default.
  const std::optional<Settings> none;
  // The free function must not look into the empty optional; it answers from the key alone, so
  // each key has to carry its own default.
  EXPECT_TRUE(get(none, flag));
  EXPECT_EQ(get(none, number), 0.25);
  EXPECT_EQ(get(none, text), "fallback");
  EXPECT_EQ(get(none, optional), std::nullopt);
}

TEST(SettingsPreferences, AreStoredAsTheirKindsJsonType) {
  TempFolder t;
  Settings s(t.config());
  ASSERT_TRUE(s.set(FlagKey{"settings.flag", true}, false));
  ASSERT_TRUE(s.set(NumberKey{"settings.number", 0.25}, 2.5));
  ASSERT_TRUE(s.set(TextKey{"settings.text", "fallback"}, "x"));
  // An empty text is a value of its own here: it is written as "" and the key is not left out.
  ASSERT_TRUE(s.set(OptionalTextKey{"settings.optional"}, ""));
  EXPECT_EQ(
      file_json(t),
      (json{{"settings.flag", false}, {"settings.number", 2.5}, {"settings.text", "x"}, {"settings.optional", ""}}));
}

TEST(SettingsStore, FreshInstallationReadsNothingAndTheFirstSetterCreatesFolderAndFile) {
  TempFolder t;
  Settings s(t.config());
  EXPECT_EQ(::nuvek::settings::detail::stored(s).get_bool("settings.vadEnabled"), std::nullopt);
  EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string("settings.pasteMethod"), std::nullopt);
  // Checked after the reads and before the first setter, which is the one step allowed to create
  // the folder.
  EXPECT_FALSE(std::filesystem::exists(t.config())) << "reads must not create anything";
  ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_bool("settings.vadEnabled", false));
  EXPECT_EQ(file_json(t), (json{{"settings.vadEnabled", false}}));
}

TEST(SettingsStore, HandlesOnOneFileShareOneMapAndANewRunReadsTheFile) {
  TempFolder t;
  {
    Settings a(t.config());
    // The store has to be found by the folder it means, not by the text of its path.
    Settings b(t.config() / ".");  // the same folder, spelt differently
    ASSERT_TRUE(::nuvek::settings::detail::stored(a).set_string("x", "1"));
    ASSERT_TRUE(::nuvek::settings::detail::stored(b).set_string("y", "2"));
    EXPECT_EQ(::nuvek::settings::detail::stored(a).get_string("y"), "2");
    // A save writes the whole map. With a map for each handle, the save through `b` would have
    // dropped the `x` that `a` had just written.
    EXPECT_EQ(file_json(t), (json{{"x", "1"}, {"y", "2"}}));
  }
  // Another program's layout (no indentation, other key order, duplicates take the last) is read too.
  write_text(t.store(), R"({"y":"3","x":"1","y":"4"})");
  // Both earlier handles are gone, so this one has to read the file: it finds "4", where the old
  // map held "2".
  Settings c(t.config());
  EXPECT_EQ(::nuvek::settings::detail::stored(c).get_string("y"), "4");
}

struct CorruptCase {
  const char* name;
  const char* content;
};

// Text that is broken JSON, valid JSON that is no object, an empty file and bytes that are not
// UTF-8 are all treated alike: the file is moved to a name of its own, a warning names that copy,
// and reading goes on as from a fresh store.
TEST(SettingsStore, AnUnparsableFileIsKeptAsideWithAWarningAndTheStoreStartsEmpty) {
  const CorruptCase cases[] = {
      {"not json", "{\"settings.theme\": \"dark\", oops"},
      {"not an object", "[1, 2, 3]"},
      {"empty", ""},
      {"invalid UTF-8", "{\"k\": \"\xff\xfe\"}"},
  };
  for (const auto& c : cases) {
    TempFolder t;
    write_text(t.store(), c.content);
    std::string logged;
    // Sends the log into `logged`, without colour so that the searches below meet plain text.
    log::install_for_test(log::Options{.colour = false}, &logged);
    {
      Settings s(t.config());
      // The copy and the warning are looked for after this read, so it does not matter whether
      // opening the store or first using it loads the file.
      EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string("settings.theme"), std::nullopt) << c.name;
      auto copies = corrupt_copies(t);
      ASSERT_EQ(copies.size(), 1u) << c.name;
      // The name ends in a time stamp: eight digits, a T, six digits and a Z.
      EXPECT_TRUE(
          std::regex_match(copies[0].filename().string(), std::regex(R"(nuvek\.store\.json\.corrupt-\d{8}T\d{6}Z)")))
          << copies[0];
      EXPECT_EQ(read_text(copies[0]), c.content) << c.name;
      EXPECT_THAT(logged, ::testing::HasSubstr("WARN nuvek_core::settings")) << c.name;
      EXPECT_THAT(logged, ::testing::HasSubstr(copies[0].filename().string())) << c.name;

      ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_string("settings.language", "de")) << c.name;
      // Just the new key is in the file: nothing from the broken text is merged into it.
      EXPECT_EQ(file_json(t), (json{{"settings.language", "de"}})) << c.name;
      EXPECT_EQ(read_text(copies[0]), c.content) << "the kept copy is never overwritten";
    }
    // Takes the log away from `logged` before that string dies at the end of the round.
    log::install_for_test(log::Options{.colour = false});
  }
}

// A reader that must not take an unreadable file for absent keys is told so, until a save has replaced the file.
TEST(SettingsStore, TheReadFormReportsAnUnreadableFileUntilASaveReplacesIt) {
  // Lets through errors alone, so the warnings these broken files cause do not fill the test's
  // output.
  log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Error)});
  {
    TempFolder t;
    write_text(t.store(), "{\"cursor\": 12, oops");
    Settings s(t.config());
    auto failed = s.read_i64("cursor");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), ::testing::StartsWith("cannot read settings file "));
    // The path stands in the middle of the message and differs from run to run, so just its two
    // ends are compared.
    EXPECT_THAT(failed.error(), ::testing::EndsWith(": not a JSON object"));
    EXPECT_EQ(s.get_i64("cursor"), std::nullopt) << "the plain getter reads nothing, as before";
    // Saving any key replaces the whole file, so this write of another key also ends the
    // unreadable state for `cursor`.
    ASSERT_TRUE(s.set_i64("other", 1));
    ASSERT_TRUE(s.read_i64("cursor")) << "the saved file is readable";
    // There are two layers: the outer result says whether the file could be read, the inner
    // optional whether the key is there. Here the file is readable and the key absent.
    EXPECT_EQ(*s.read_i64("cursor"), std::nullopt);
    EXPECT_EQ(*s.read_i64("other"), std::optional<int64_t>(1));
  }
  {
    TempFolder t;
    std::filesystem::create_directories(t.store());  // a folder where the file belongs: never readable
    Settings s(t.config());
    ASSERT_FALSE(s.read_i64("cursor"));
    EXPECT_THAT(s.read_i64("cursor").error(), ::testing::EndsWith(": not a regular file"));
    // A file cannot take the place of a folder, so the save fails and, unlike in the block above,
    // the read below goes on failing.
    EXPECT_FALSE(s.set_i64("cursor", 1));
    EXPECT_FALSE(s.read_i64("cursor"));
  }
  {
    TempFolder t;
    Settings s(t.config());
    ASSERT_TRUE(s.read_i64("cursor")) << "no file is a fresh store, no failure";
    EXPECT_EQ(*s.read_i64("cursor"), std::nullopt);
    ASSERT_TRUE(s.set_i64("cursor", 5));
    ASSERT_TRUE(s.set_i64("kept", 6));
    ASSERT_TRUE(s.remove("cursor"));
    // Removing a key that is not there counts as success, so a caller need not look first.
    ASSERT_TRUE(s.remove("never-there"));
    EXPECT_EQ(file_json(t), (json{{"kept", 6}}));
    EXPECT_EQ(s.get_i64("cursor"), std::nullopt);
  }
  // Puts the usual log level back for the tests that follow.
  log::install_for_test(log::Options{.colour = false});
}

TEST(SettingsStore, ASecondCorruptionDoesNotOverwriteTheFirstCopy) {
  TempFolder t;
  // The two rounds can fall within one second, which is the finest step of the time stamp in a
  // copy's name, so the stamp alone does not keep the copies apart.
  for (const char* content : {"first broken", "second broken"}) {
    write_text(t.store(), content);
    // Goes out of scope with each round, so the next round's broken file is loaded anew.
    Settings s(t.config());
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string("k"), std::nullopt);
  }
  std::set<std::string> kept;
  for (const auto& p : corrupt_copies(t)) kept.insert(read_text(p));
  EXPECT_EQ(kept, (std::set<std::string>{"first broken", "second broken"}));
}

// Ways to make every save fail that root cannot get round either.
enum class Breakage { FolderIsAFile, StoreIsAFolder };

// Call it after a first successful save: renaming the folder throws if the folder does not exist
// yet.
void break_saves(const TempFolder& t, Breakage how) {
  if (how == Breakage::FolderIsAFile) {
    std::filesystem::rename(t.config(), t.root() / "moved");
    write_text(t.config(), "a file where the folder was");
  } else {
    // The folder itself stays writable here, so this breaks the save at the store's own name and
    // not at its folder: a file cannot be renamed over a folder.
    std::filesystem::remove(t.store());
    std::filesystem::create_directory(t.store());
  }
}

TEST(SettingsStore, AFailedSaveReportsTheErrorAndKeepsTheOldValueInMemory) {
  for (auto how : {Breakage::FolderIsAFile, Breakage::StoreIsAFolder}) {
    TempFolder t;
    Settings s(t.config());
    ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_string("settings.pasteMethod", "type"));
    // Shows that a key never set reads as absent before anything is broken.
    ASSERT_TRUE(::nuvek::settings::detail::stored(s).get_string("settings.language") == std::nullopt);
    break_saves(t, how);

    // Two kinds of change are tried, because undoing them differs: a changed key must go back to
    // its old value, and an added key must disappear again.
    auto changed = ::nuvek::settings::detail::stored(s).set_string("settings.pasteMethod", "clipboard");
    ASSERT_FALSE(changed);
    EXPECT_FALSE(changed.error().empty());
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string("settings.pasteMethod"), "type");
    auto added = ::nuvek::settings::detail::stored(s).set_bool("settings.creatorMode", true);
    ASSERT_FALSE(added);
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_bool("settings.creatorMode"), std::nullopt)
        << "a key that was absent stays absent";
    // Making the identifier includes saving it. If an unsaved one were handed out, the next run
    // would make a different one.
    auto id = s.device_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string("app.deviceID"), std::nullopt);
  }
}

TEST(SettingsStore, AFolderThatCannotBeCreatedFailsTheFirstSave) {
  TempFolder t;
  // Unlike in the test above, nothing was ever saved here: the failure comes when the folder has
  // to be created.
  write_text(t.root() / "config", "not a folder");
  Settings s(t.config());
  // Reading from a folder that cannot exist is no error; it gives nothing, as a fresh store does.
  EXPECT_EQ(::nuvek::settings::detail::stored(s).get_bool("k"), std::nullopt);
  auto r = ::nuvek::settings::detail::stored(s).set_bool("k", true);
  ASSERT_FALSE(r);
  // The message has to name the folder, so that a user can tell which path is in the way.
  EXPECT_THAT(r.error(), ::testing::HasSubstr(t.config().string()));
  EXPECT_EQ(::nuvek::settings::detail::stored(s).get_bool("k"), std::nullopt);
}

TEST(SettingsDeviceId, IsARandomUuidV4MadeOnceAndKept) {
  // The third group starts with 4, the version, and the fourth with 8, 9, a or b, whose top two
  // bits are the standard's variant mark 10.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  TempFolder t;
  std::string first;
  {
    Settings s(t.config());
    auto id = s.device_id();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::regex_match(*id, uuid_v4)) << *id;
    // The second call must return the stored identifier, not make another.
    EXPECT_EQ(s.device_id(), *id);
    EXPECT_EQ(file_json(t)["app.deviceID"], *id);
    first = *id;
  }
  Settings again(t.config());
  EXPECT_EQ(again.device_id(), first) << "kept across runs";

  TempFolder other;
  // A second folder gets an identifier of its own, so the value is not derived from the machine or
  // the user.
  EXPECT_NE(Settings(other.config()).device_id(), first);
}

TEST(SettingsDeviceId, AStoredTextIsReturnedAsItIsAndAnyOtherTypeIsReplaced) {
  {
    TempFolder t;
    write_text(t.store(), R"({"app.deviceID":"not-a-uuid"})");
    // The text is not checked for the form of a UUID: an identifier that is already in the file
    // stays as it is.
    EXPECT_EQ(Settings(t.config()).device_id(), "not-a-uuid");
  }
  {
    TempFolder t;
    // A number counts as no identifier, so a new one is made and saved over it.
    write_text(t.store(), R"({"app.deviceID":7})");
    Settings s(t.config());
    auto id = s.device_id();
    ASSERT_TRUE(id);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(s.device_id(), *id);
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string("app.deviceID"), *id);
  }
}

TEST(SettingsConcurrency, ConcurrentWritersAndDeviceIdCallsLoseNothing) {
  TempFolder t;
  Settings s(t.config());
  constexpr int kThreads = 8, kWrites = 20;
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes just its own element, so the vector needs
  // no lock.
  std::vector<std::string> ids(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // A copy of the handle works on the same store, so all eight threads change one map and one
      // file.
      Settings mine = s;
      // Each thread has its own key. As each save writes all keys, a save made from an outdated
      // map would put another thread's number back, and the checks at the end would find it.
      const std::string key = fmt::format("t{}", i);
      for (int n = 0; n < kWrites; ++n) {
        // A failed ASSERT leaves just this lambda, not the test; the other threads run on.
        ASSERT_TRUE(mine.set_i64(key, n));
        (void)mine.get_i64("t0");
      }
      // All threads ask for an identifier that does not exist at the start, so several may try to
      // make the first one at once.
      ids[i] = mine.device_id().value_or("failed");
    });
  // The file and `ids` may be read just after every thread has ended.
  for (auto& th : threads) th.join();
  json f = file_json(t);
  for (int i = 0; i < kThreads; ++i) {
    // The last value written is 19, since `n` runs from 0 to 19.
    EXPECT_EQ(f[fmt::format("t{}", i)], kWrites - 1);
    EXPECT_EQ(ids[i], ids[0]) << "one identifier for everyone";
  }
}

// A save flushes the disk twice: on a runtime worker it stops the process (in this build), on the blocking pool it
// goes through; a read from a worker never waits for a save's disk work and is let through.
TEST(SettingsStoreDeathTest, ASaveOnARuntimeWorkerStopsTheProcessNamingIt) {
  // In this style the death test starts the test program again for its child. A plain fork would
  // copy just the calling thread, and the threads of `rt` would be missing in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder t;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  Settings s(t.config());
  // Holds a copy of the handle, since it runs on another thread; the bool tells whether the save
  // went through.
  auto on_the_pool = [s] {
    return ::nuvek::settings::detail::stored(s).set_bool("settings.fromThePool", true).has_value();
  };
  EXPECT_TRUE(rt.block_on([&rt, on_the_pool]() -> boost::asio::awaitable<bool> {
    // Named first and awaited in the next statement, so the co_await expression itself contains no
    // temporary.
    auto saving = runtime::on_blocking(rt.blocking_executor(), on_the_pool);
    co_return co_await std::move(saving);
  }));
  // This coroutine never moves to the blocking pool, so the read takes place on the worker itself
  // and must not stop the process.
  EXPECT_EQ(rt.block_on([s]() -> boost::asio::awaitable<std::optional<bool>> {
    co_return ::nuvek::settings::detail::stored(s).get_bool("settings.fromThePool");
  }),
            true);
  // Makes its own runtime and its own handle, so all that the save needs exists in the process
  // that is meant to die.
  auto on_a_worker = [&t] {
    runtime::Runtime own{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    Settings here(t.config());
    own.block_on([here]() -> boost::asio::awaitable<void> {
      (void)::nuvek::settings::detail::stored(here).set_bool("settings.fromAWorker", true);
      co_return;
    });
  };
  // Passes just if the process dies and its error output contains this text, which names the call
  // that blocked.
  EXPECT_DEATH(on_a_worker(), "blocking call settings save on a runtime worker thread");
}

// A process killed at any step of a save leaves a file that parses and holds either the old or the new state.
TEST(SettingsStore, AProcessKilledDuringASaveLeavesAWholeFile) {
  using detail::SaveStage;
  // The rename is the turning point: until then the store's name leads to the old file, and
  // afterwards to the complete new one. No stage may show a mixture.
  struct StageCase {
    SaveStage stage;
    bool new_state;  // whether the file must already hold the new value
  };
  const StageCase cases[] = {
      {SaveStage::PartWritten, false},
      {SaveStage::Written, false},
      {SaveStage::Flushed, false},
      {SaveStage::Renamed, true},
  };
  // 1 << 20 is 1,048,576 characters, enough for the first stage to find the new file partly
  // written.
  const std::string big(1 << 20, 'n');  // many write chunks
  for (const auto& c : cases) {
    TempFolder t;
    write_text(t.store(), R"({"v":"old","keep":true})");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The hook's lambda captures nothing, so the stage to die at reaches it through a static
      // variable.
      static SaveStage kill_at;
      kill_at = c.stage;
      // Set in the child alone. The parent's hook stays as it was, so opening the store again
      // below is not disturbed.
      detail::save_stage_hook = [](SaveStage stage) {
        // SIGKILL cannot be caught, so no destructor or clean-up runs, just as when the system
        // kills the process.
        if (stage == kill_at) ::raise(SIGKILL);
      };
      Settings s(t.config());
      (void)::nuvek::settings::detail::stored(s).set_string("v", big);
      ::_exit(0);  // not reached: the save passes every stage
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Had the save not reached this stage, the child would have left through `_exit(0)`, and this
    // check would fail. So it also proves that the hook is called at each stage.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(c.stage);

    // With `false` a parse error gives a discarded value instead of an exception. That value is no
    // object, so a torn file fails at the next line with its stage named.
    json f = json::parse(read_text(t.store()), nullptr, false);
    ASSERT_TRUE(f.is_object()) << static_cast<int>(c.stage);
    // A key the save did not touch has to survive in the old file and in the new one alike.
    EXPECT_EQ(f["keep"], true);
    EXPECT_EQ(f["v"], c.new_state ? json(big) : json("old")) << static_cast<int>(c.stage);

    // The next run reads that state and clears the interrupted save's leftovers.
    Settings next(t.config());
    // Read before the folder is counted, so the store has certainly been loaded by then.
    EXPECT_EQ(::nuvek::settings::detail::stored(next).get_bool("keep"), true);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(t.config())) ++entries;
    // Just the store file itself may be left: neither the interrupted save's partial file nor a
    // copy kept aside as corrupt.
    EXPECT_EQ(entries, 1u) << static_cast<int>(c.stage);
  }
}

}  // namespace
}  // namespace nuvek::settings
