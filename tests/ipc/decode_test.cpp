/*
 * Pins the results and exact error texts of turning JSON command arguments into C++ values. An
 * enumeration and four records get ArgDecoder specialisations built on read_variant and
 * read_record, and these nest: a record hands each listed field to the decoder of that field's
 * type, and an inner error travels up unchanged. decode_required and decode_optional sit on top,
 * look a key up in a command body and add the command and key to the inner error. The tests
 * compare whole strings, so a change in wording, quoting or number format fails here.
 */
#include "ipc/decode.hpp"

#include <gtest/gtest.h>

namespace nuvek::ipc {
namespace {

// A record and two enumerations shaped like those of the boundary, read through the shared helpers.
enum class Mode { Toggle, Hold, DoubleTap };
struct Binding {
  Mode mode = Mode::Toggle;
  std::string trigger;
};
struct Style {
  std::string id;
  // Being optional lets the object form leave the key out or give null; both end as an empty value
  // instead of a "missing field" error.
  std::optional<std::string> icon;
  double volume = 0;
};
struct Provider {
  // Position of the variant in the name list given to read_variant: 0 for AppleFoundation up to 3
  // for CustomOpenAICompat.
  size_t index = 0;
  std::string url;  // CustomOpenAICompat only
};
struct Choice {
  // Starts true so that a plain Choice{} is already the answer for "UseDefault". The provider and
  // model_id carry input only when this is false.
  bool use_default = true;
  Provider provider;
  std::string model_id;
};

}  // namespace

// Specialisations of ArgDecoder must stand in a namespace that encloses the primary template, so
// the unnamed namespace is closed before them and opened again afterwards. They also have to come
// before the first use of the decoder for their type.
template <>
struct ArgDecoder<Mode> {
  static std::expected<Mode, std::string> decode(const Json& v) {
    // The names must keep the order of the Mode enumerators, because the index found is cast
    // straight to Mode: "double_tap" is at index 2 and becomes Mode::DoubleTap. Swapping two names
    // would still compile and decode to the wrong mode.
    auto r = read_variant(v, {{"toggle"}, {"hold"}, {"double_tap"}});
    if (!r) return std::unexpected(r.error());
    return static_cast<Mode>(r->index);
  }
};
template <>
struct ArgDecoder<Binding> {
  static std::expected<Binding, std::string> decode(const Json& v) {
    // The order of this list is the order of elements in the array form, so ["hold", "F8"] fills
    // mode and then trigger. The name passed here is what error texts show, and it need not match
    // the C++ type.
    return read_record<Binding>(v, "HotkeyBinding",
                                {field<&Binding::mode>("mode"), field<&Binding::trigger>("trigger")});
  }
};
template <>
struct ArgDecoder<Style> {
  static std::expected<Style, std::string> decode(const Json& v) {
    return read_record<Style>(v, "Style",
                              {field<&Style::id>("id"), field<&Style::icon>("icon"), field<&Style::volume>("volume")});
  }
};
template <>
struct ArgDecoder<Provider> {
  static std::expected<Provider, std::string> decode(const Json& v) {
    // Variants listed by name alone are units and carry no value. Newtype means exactly one value
    // follows the name, so the bare string "CustomOpenAICompat" is refused.
    auto r = read_variant(
        v, {{"AppleFoundation"}, {"OpenAI"}, {"Anthropic"}, {"CustomOpenAICompat", VariantContent::Newtype}});
    if (!r) return std::unexpected(r.error());
    Provider p{r->index, {}};
    // Units must arrive here without content, even when written as {"OpenAI": null}; decoding that
    // null as a string would turn an accepted value into an error.
    if (r->content) {
      auto url = ArgDecoder<std::string>::decode(*r->content);
      if (!url) return std::unexpected(url.error());
      p.url = *url;
    }
    return p;
  }
};
template <>
struct ArgDecoder<Choice> {
  static std::expected<Choice, std::string> decode(const Json& v) {
    auto r = read_variant(v, {{"UseDefault"}, {"Explicit", VariantContent::Struct}});
    if (!r) return std::unexpected(r.error());
    // Leaving early for index 0 keeps the dereference of content below to "Explicit". That variant
    // cannot get here without content, since read_variant refuses a bare "Explicit" or one holding
    // a non-map such as "x".
    if (r->index == 0) return Choice{};
    // Holds just the two values that the JSON carries. The use_default flag is not read from input
    // but follows from the variant chosen, and is added when the Choice is built.
    struct Fields {
      Provider provider;
      std::string model_id;
    };
    auto f = read_record<Fields>(*r->content, "Explicit",
                                 {field<&Fields::provider>("provider"), field<&Fields::model_id>("model_id")});
    if (!f) return std::unexpected(f.error());
    return Choice{false, f->provider, f->model_id};
  }
};

namespace {

// The display text of decoding `key` of `command` from `body` as T, or "ok".
template <class T>
std::string required_text(std::string_view command, std::string_view key, const CommandBody& body) {
  // Only success or the error text comes out; the decoded value is dropped. Tests that care about
  // the value call decode_required themselves.
  auto r = decode_required<T>(command, key, body);
  return r ? "ok" : r.error().display();
}

// Each underscore goes and the letter after it becomes a capital, so "model_id" gives "modelId"; a
// name without underscores stays as it is.
TEST(ArgumentKey, IsTheCamelCaseFormOfTheName) {
  EXPECT_EQ(argument_key("model_id"), "modelId");
  EXPECT_EQ(argument_key("local_only"), "localOnly");
  EXPECT_EQ(argument_key("api_key"), "apiKey");
  EXPECT_EQ(argument_key("value"), "value");
}

// Runs one table of bodies through decoders for four types. A body that is an array or null counts
// as lacking the key, not as a type error, while raw bytes get a text of their own. Keys match
// exactly, so "model_id" does not satisfy "modelId".
TEST(Decode, PlainArgumentsGiveTheExactTexts) {
  // For i32 the kind of failure matters: 2.0 is an invalid type although it is whole, whereas
  // 3000000000 is an integer and so an invalid value. The limits themselves, 2147483647 and
  // -2147483648, pass, and -2147483649 fails by one. An f64 takes the integer 1, but a bool does
  // not.
  struct Case {
    const char* command;
    const char* key;
    const char* type;  // "text", "bool", "f64", "i32"
    CommandBody body;
    std::string expected;
  } cases[] = {
      {"theme_set", "value", "text", Json::object(),
       "invalid args `value` for command `theme_set`: command theme_set missing required key value"},
      {"theme_set", "value", "text", Json::array({"dark"}),
       "invalid args `value` for command `theme_set`: command theme_set missing required key value"},
      {"theme_set", "value", "text", Json(nullptr),
       "invalid args `value` for command `theme_set`: command theme_set missing required key value"},
      {"language_set", "value", "text", Json{{"value", ""}}, "ok"},
      {"language_set", "value", "text", Json{{"value", nullptr}},
       "invalid args `value` for command `language_set`: invalid type: null, expected a string"},
      {"language_set", "value", "text", Json{{"value", Json::object()}},
       "invalid args `value` for command `language_set`: invalid type: map, expected a string"},
      {"language_set", "value", "text", Json{{"value", Json::array()}},
       "invalid args `value` for command `language_set`: invalid type: sequence, expected a string"},
      {"vad_set", "enabled", "bool", Json{{"enabled", 1}},
       "invalid args `enabled` for command `vad_set`: invalid type: integer `1`, expected a boolean"},
      {"vad_set", "enabled", "bool", Json{{"enabled", "true"}},
       "invalid args `enabled` for command `vad_set`: invalid type: string \"true\", expected a boolean"},
      {"vad_set", "enabled", "bool", Json{{"enabled", false}}, "ok"},
      {"fuzzy_threshold_set", "value", "f64", Json{{"value", 1}}, "ok"},
      {"fuzzy_threshold_set", "value", "f64", Json{{"value", true}},
       "invalid args `value` for command `fuzzy_threshold_set`: invalid type: boolean `true`, expected f64"},
      {"transcriptions_list", "limit", "i32", Json{{"limit", -5}}, "ok"},
      {"transcriptions_list", "limit", "i32", Json{{"limit", 2.0}},
       "invalid args `limit` for command `transcriptions_list`: invalid type: floating point `2.0`, expected i32"},
      {"transcriptions_list", "limit", "i32", Json{{"limit", 2.5}},
       "invalid args `limit` for command `transcriptions_list`: invalid type: floating point `2.5`, expected i32"},
      {"transcriptions_list", "limit", "i32", Json{{"limit", 3000000000LL}},
       "invalid args `limit` for command `transcriptions_list`: invalid value: integer `3000000000`, expected i32"},
      {"transcriptions_list", "limit", "i32", Json{{"limit", -2147483649LL}},
       "invalid args `limit` for command `transcriptions_list`: invalid value: integer `-2147483649`, expected i32"},
      {"transcriptions_list", "limit", "i32", Json{{"limit", 2147483647}}, "ok"},
      {"transcriptions_list", "limit", "i32", Json{{"limit", -2147483648LL}}, "ok"},
      {"speech_delete", "modelId", "text", Json{{"model_id", "m"}},
       "invalid args `modelId` for command `speech_delete`: command speech_delete missing required key modelId"},
      {"speech_delete", "modelId", "text", RawBytes{{1, 2}},
       "invalid args `modelId` for command `speech_delete`: command speech_delete expected a value for key modelId "
       "but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    // Copied into a std::string so that the comparisons below look at characters and not at
    // pointer values.
    std::string type = c.type;
    // The template argument has to be known at compile time, so the row's type name picks one of
    // four instantiations. A name other than the first three falls through to int32_t.
    std::string got = type == "text"   ? required_text<std::string>(c.command, c.key, c.body)
                      : type == "bool" ? required_text<bool>(c.command, c.key, c.body)
                      : type == "f64"  ? required_text<double>(c.command, c.key, c.body)
                                       : required_text<int32_t>(c.command, c.key, c.body);
    EXPECT_EQ(got, c.expected) << c.command << " "
                               << (std::holds_alternative<Json>(c.body) ? std::get<Json>(c.body).dump() : "bytes");
  }
  // The table above sees only "ok", so the converted values are checked here: the integer 1
  // becomes 1.0 and a negative limit keeps its sign.
  EXPECT_EQ(decode_required<double>("fuzzy_threshold_set", "value", Json{{"value", 1}}).value(), 1.0);
  EXPECT_EQ(decode_required<int32_t>("transcriptions_list", "limit", Json{{"limit", -5}}).value(), -5);
}

// An empty object, an explicit null and a body that is not an object all mean "not given". The
// result has two layers: the outer one says that decoding succeeded, the inner one whether a value
// was there.
TEST(Decode, OptionalArgumentsAreNoneWhenAbsentOrNull) {
  for (const Json& body : {Json::object(), Json{{"name", nullptr}}, Json::array()}) {
    auto r = decode_optional<std::string>("audio_device_set_selected", "name", body);
    ASSERT_TRUE(r) << body.dump();
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(decode_optional<std::string>("audio_device_set_selected", "name", Json{{"name", "Mic"}}).value(), "Mic");
  // Optional does not mean lenient: a value that is present with the wrong type is still an error.
  EXPECT_EQ(
      decode_optional<std::string>("audio_device_set_selected", "name", Json{{"name", 3}}).error().display(),
      "invalid args `name` for command `audio_device_set_selected`: invalid type: integer `3`, expected a string");
  // A bytes body fails even for an optional argument and even when it holds no bytes. This
  // compares message, which lacks the "invalid args" prefix that display() adds.
  EXPECT_EQ(decode_optional<std::string>("byok_test", "candidate", RawBytes{}).error().message,
            "command byok_test expected a value for key candidate but the IPC call used a bytes payload");
}

// Records can be objects, where key order is free and unknown keys such as "extra" are ignored, or
// arrays, where position decides. Too few and too many elements give different texts. The expected
// strings have no command prefix, because ArgDecoder is called directly.
TEST(Decode, RecordsReadFromObjectsAndArrays) {
  struct Case {
    Json value;
    std::string expected;
  } cases[] = {
      {Json{{"mode", "hold"}, {"trigger", "F8"}, {"extra", 1}}, "ok"},
      {Json::array({"toggle", "Ctrl+Alt+Space"}), "ok"},
      {Json::array({"toggle", "a", "b"}), "invalid length 3, expected fewer elements in array"},
      {Json::array({"toggle"}), "invalid length 1, expected struct HotkeyBinding with 2 elements"},
      {Json::array(), "invalid length 0, expected struct HotkeyBinding with 2 elements"},
      // The first failing element decides, before the length check.
      {Json::array({"press", "a", "b"}), "unknown variant `press`, expected one of `toggle`, `hold`, `double_tap`"},
      {Json::array({"hold", 5}), "invalid type: integer `5`, expected a string"},
      {Json{{"mode", "hold"}}, "missing field `trigger`"},
      {Json{{"trigger", "F8"}, {"mode", "Hold"}},
       "unknown variant `Hold`, expected one of `toggle`, `hold`, `double_tap`"},
      {Json{{"mode", "hold"}, {"trigger", nullptr}}, "invalid type: null, expected a string"},
      {Json("hold"), "invalid type: string \"hold\", expected struct HotkeyBinding"},
      {Json(nullptr), "invalid type: null, expected struct HotkeyBinding"},
  };
  for (const auto& c : cases) {
    auto r = ArgDecoder<Binding>::decode(c.value);
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.value.dump();
  }
  // Checks that array positions land in the right members, which the "ok" rows above do not show.
  auto b = ArgDecoder<Binding>::decode(Json::array({"double_tap", "RightControl"})).value();
  EXPECT_EQ(b.mode, Mode::DoubleTap);
  EXPECT_EQ(b.trigger, "RightControl");
  // Same input fault as in the table, now through decode_required, to show that the inner text is
  // kept whole behind the prefix.
  EXPECT_EQ(decode_required<Binding>("hotkey_set", "binding", Json{{"binding", Json::array({"hold", "a", "b"})}})
                .error()
                .display(),
            "invalid args `binding` for command `hotkey_set`: invalid length 3, expected fewer elements in array");
}

TEST(Decode, OptionalRecordFieldsAcceptNullAndAbsence) {
  // The null fills the place of icon and leaves it empty; the integer 1 is accepted for volume, a
  // double.
  auto s = ArgDecoder<Style>::decode(Json::array({"s", nullptr, 1})).value();
  EXPECT_FALSE(s.icon);
  EXPECT_EQ(s.volume, 1.0);
  s = ArgDecoder<Style>::decode(Json{{"id", "s"}, {"volume", 0.5}}).value();
  EXPECT_FALSE(s.icon);
  s = ArgDecoder<Style>::decode(Json{{"id", "s"}, {"icon", "star"}, {"volume", 0.5}}).value();
  EXPECT_EQ(s.icon, "star");
  // An optional field still counts as an element of the array form.
  EXPECT_EQ(ArgDecoder<Style>::decode(Json::array({"s", nullptr})).error(),
            "invalid length 2, expected struct Style with 3 elements");
  EXPECT_EQ(ArgDecoder<Style>::decode(Json::array({"s", nullptr, 1.5, 2})).error(),
            "invalid length 4, expected fewer elements in array");
}

// A unit variant may be written "OpenAI" or {"OpenAI": null}, but not with another value such as
// true. An object must have exactly one key, so none and two give the same error. Names are case
// sensitive.
TEST(Decode, EnumerationsReadAsAStringOrASingleKeyObject) {
  struct Case {
    Json value;
    // Either the error text, or "ok", the variant index and, when there is one, the URL.
    std::string expected;
  } cases[] = {
      {Json("OpenAI"), "ok 1"},
      {Json{{"OpenAI", nullptr}}, "ok 1"},
      {Json{{"AppleFoundation", nullptr}}, "ok 0"},
      {Json{{"CustomOpenAICompat", "https://x.test/v1"}}, "ok 3 https://x.test/v1"},
      {Json("openai"),
       "unknown variant `openai`, expected one of `AppleFoundation`, `OpenAI`, `Anthropic`, `CustomOpenAICompat`"},
      {Json{{"OpenAI", nullptr}, {"Anthropic", nullptr}}, "invalid value: map, expected map with a single key"},
      {Json::object(), "invalid value: map, expected map with a single key"},
      {Json::array({"OpenAI"}), "invalid type: sequence, expected string or map"},
      {Json(7), "invalid type: integer `7`, expected string or map"},
      {Json("CustomOpenAICompat"), "invalid type: unit variant, expected newtype variant"},
      {Json{{"CustomOpenAICompat", 5}}, "invalid type: integer `5`, expected a string"},
      {Json{{"OpenAI", true}}, "invalid type: boolean `true`, expected unit"},
  };
  for (const auto& c : cases) {
    auto r = ArgDecoder<Provider>::decode(c.value);
    std::string got = r ? "ok " + std::to_string(r->index) + (r->url.empty() ? "" : " " + r->url) : r.error();
    EXPECT_EQ(got, c.expected) << c.value.dump();
  }
}

TEST(Decode, StructVariantsAndTwoNameLists) {
  EXPECT_TRUE(ArgDecoder<Choice>::decode(Json("UseDefault")).value().use_default);
  // The doubled braces around CustomOpenAICompat make a one-key object; a single pair would make
  // an array of two strings, which Provider refuses.
  auto explicit_choice =
      ArgDecoder<Choice>::decode(Json{{"Explicit", {{"provider", {{"CustomOpenAICompat", "u"}}}, {"model_id", "m"}}}});
  ASSERT_TRUE(explicit_choice);
  EXPECT_EQ(explicit_choice->provider.url, "u");
  EXPECT_EQ(explicit_choice->model_id, "m");
  EXPECT_EQ(ArgDecoder<Choice>::decode(Json("Explicit")).error(),
            "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(ArgDecoder<Choice>::decode(Json{{"Explicit", "x"}}).error(),
            "invalid type: string \"x\", expected struct variant");
  // A missing field inside the variant is reported without naming the variant around it.
  EXPECT_EQ(ArgDecoder<Choice>::decode(Json{{"Explicit", {{"provider", "OpenAI"}}}}).error(),
            "missing field `model_id`");
  // With two names the text reads "expected A or B"; lists of three or more read "expected one
  // of".
  EXPECT_EQ(ArgDecoder<Choice>::decode(Json("Default")).error(),
            "unknown variant `Default`, expected `UseDefault` or `Explicit`");
}

// These descriptions form the "invalid type" part of the decoder errors, so the number and string
// formats are fixed here.
TEST(Decode, FoundValuesAreDescribedLikeTheReaderDoes) {
  EXPECT_EQ(describe_found(Json(nullptr)), "null");
  EXPECT_EQ(describe_found(Json(false)), "boolean `false`");
  EXPECT_EQ(describe_found(Json(-3)), "integer `-3`");
  // The largest unsigned 64-bit value must print as it is; read as signed it would come out as -1.
  EXPECT_EQ(describe_found(Json(18446744073709551615ULL)), "integer `18446744073709551615`");
  // Large whole doubles are written out in full without an exponent and keep a trailing ".0",
  // which tells them apart from integers.
  EXPECT_EQ(describe_found(Json(1e20)), "floating point `100000000000000000000.0`");
  EXPECT_EQ(describe_found(Json(0.1)), "floating point `0.1`");
  // Quotes, backslashes and newlines are escaped, so the described text stays on one line.
  EXPECT_EQ(describe_found(Json("a\"b\\c\n")), "string \"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(describe_found(Json::parse("[1]")), "sequence");
  EXPECT_EQ(describe_found(Json::parse("{}")), "map");
}

}  // namespace
}  // namespace nuvek::ipc
