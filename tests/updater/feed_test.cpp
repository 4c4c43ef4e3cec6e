// The progress rule, and the feed updater's pieces: versions, keys, addresses, the feed's answer and settings.
#include "support.hpp"
#include "updater/feed.hpp"
#include "updater/progress_internal.hpp"

#include <cstdlib>
#include <fstream>

namespace nuvek::updater::test {
namespace {

// Pins down the parts of the updater that need no application and no server, mostly as tables of
// input and expected result. DownloadProgressRule keeps state between chunks, so each download
// needs an instance of its own, and percents_for gathers what one instance reports. The feed parts
// build on each other: keys and signatures are decoded and then checked against package bytes,
// addresses are judged and filled in, and the feed's answer is sorted into error, no update or
// update. make_feed_updater comes last, as it applies the address and key rules to the settings.
std::vector<int> percents_for(const std::vector<uint64_t>& chunks, std::optional<uint64_t> total) {
  DownloadProgressRule rule;
  std::vector<int> out;
  // One rule sees the whole list, because percents come from the running sum: chunks 3, 54 and 43
  // of 100 add up to 3, 57 and 100.
  for (auto c : chunks)
    if (auto p = rule.on_chunk(c, total)) out.push_back(*p);
  return out;
}

TEST(ProgressRule, TwoHundredOneByteChunksReportEveryPercentOnceAtEverySecondByte) {
  DownloadProgressRule rule;
  std::vector<int> seen;
  for (int byte = 1; byte <= 200; ++byte) {
    auto p = rule.on_chunk(1, 200);
    // The percent is rounded down and reported when it changes: byte 1 of 200 is still 0, byte 2
    // makes 1, byte 3 stays at 1.
    if (byte % 2 == 0) {
      ASSERT_TRUE(p) << "byte " << byte;
      seen.push_back(*p);
    } else {
      EXPECT_FALSE(p) << "byte " << byte;
    }
  }
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i + 1;
  EXPECT_EQ(seen, expected);
}

TEST(ProgressRule, Cases) {
  struct Case {
    const char* name;
    std::vector<uint64_t> chunks;
    std::optional<uint64_t> total;
    std::vector<int> expected;
  };
  // Zero is where the rule starts, so it is not reported: 5,000 and 9,999 of 1,000,000 give
  // nothing and 10,000 gives 1. Past the total the value stays at 100, so the sums 60, 120 and 180
  // give 60 and 100. In the last case multiplying by 100 in 64 bits would wrap; half of the odd
  // maximum, rounded down, is just under 50 %, hence 49.
  const std::vector<Case> cases = {
      {"first 5,000 of 1,000,000 is 0 %, 10,000 is 1 %", {5'000, 4'999, 1}, 1'000'000, {1}},
      {"a jump sends one event with the new value", {3, 54, 43}, 100, {3, 57, 100}},
      {"no total sends nothing", {50, 50}, std::nullopt, {}},
      {"a total of 0 sends nothing", {50, 50}, 0, {}},
      {"a body longer than the total sends 100 once", {60, 60, 60}, 100, {60, 100}},
      {"an empty chunk changes nothing", {0, 0, 10}, 100, {10}},
      {"a total near the top of the range does not wrap", {UINT64_MAX / 2}, UINT64_MAX, {49}},
  };
  for (const auto& c : cases) EXPECT_EQ(percents_for(c.chunks, c.total), c.expected) << c.name;
}

TEST(ProgressRule, ContentLengthIsAPlainUnsignedDecimal) {
  struct Case {
    std::string_view value;
    std::optional<uint64_t> expected;
  };
  // White space around the digits is dropped, but a space between them, a sign or an exponent
  // makes the value unusable. The largest 64-bit number is taken; one more gives no value instead
  // of wrapping to 0.
  const std::vector<Case> cases = {
      {"200", 200},
      {" 1000000\r\n", 1'000'000},
      {"0", 0},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1e3", std::nullopt},
      {"12 34", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.expected) << "\"" << c.value << "\"";
}

TEST(FeedPieces, VersionOrder) {
  struct Case {
    std::string_view a, b;
    int expected;
  };
  // A pre-release sorts below its release, and numeric parts compare as numbers, so dev.10 is
  // above dev.9 although it sorts lower as text. A word ranks above a number, a longer list above
  // its own prefix, and build data after the plus sign does not count.
  const std::vector<Case> cases = {
      {"3.0.1", "3.0.0", 1},
      {"3.0.0", "3.0.0-dev.6", 1},
      {"3.0.0-dev.7", "3.0.0-dev.6", 1},
      {"3.0.0-dev.10", "3.0.0-dev.9", 1},
      {"3.0.0-dev.6", "3.0.0-dev.6", 0},
      {"3.0.0-dev", "3.0.0-dev.1", -1},
      {"3.0.0-alpha", "3.0.0-1", 1},
      {"v3.0.0+build.5", "3.0.0", 0},
      {"2.9.99", "3.0.0-dev.6", -1},
      {"10.0.0", "9.0.0", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  // Text that is not a full version gets no order at all, so a caller cannot take it for older or
  // equal.
  for (std::string_view bad : {"", "3", "3.0", "3.0.x", "3.0.0-", "3.0.0-a..b", "a.b.c"})
    EXPECT_FALSE(compare_versions(bad, "3.0.0")) << bad;
}

TEST(FeedPieces, PublicKeyForms) {
  SigningKey key;
  auto raw = decode_public_key(key.public_b64());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(std::equal(raw->key.begin(), raw->key.end(), key.pk.begin()));
  EXPECT_FALSE(raw->id);

  // The key-file form: a comment line, then base64 of "Ed", an 8-byte id and the key.
  std::vector<uint8_t> tagged = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
  tagged.insert(tagged.end(), key.pk.begin(), key.pk.end());
  // Base64 is applied twice: the tag, id and key form one encoded line of the file, and then the
  // text of the whole file is encoded again.
  std::string file = "untrusted comment: nuvek update key\n" + base64(tagged) + "\n";
  auto from_file = decode_public_key(base64(std::vector<uint8_t>(file.begin(), file.end())));
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->key, raw->key);
  EXPECT_EQ(from_file->id, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

  tagged[1] = 'D';  // another algorithm
  std::string other = "untrusted comment: x\n" + base64(tagged) + "\n";
  EXPECT_FALSE(decode_public_key(base64(std::vector<uint8_t>(other.begin(), other.end()))));
  EXPECT_FALSE(decode_public_key("not base64!"));
  // One byte short of an Ed25519 key.
  EXPECT_FALSE(decode_public_key(base64(std::vector<uint8_t>(31, 1))));
}

TEST(FeedPieces, SignatureCoversEveryByte) {
  SigningKey key;
  auto bytes = package_bytes(1000);
  auto pk = *decode_public_key(key.public_b64());
  auto sig = decode_signature(key.sign_b64(bytes));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(signature_verifies(pk, *sig, bytes));
  auto tampered = bytes;
  tampered[500] ^= 1;
  EXPECT_FALSE(signature_verifies(pk, *sig, tampered));
  SigningKey other;
  EXPECT_FALSE(signature_verifies(*decode_public_key(other.public_b64()), *sig, bytes));
  // An Ed25519 signature has 64 bytes; 63 are refused when decoding, before any package is looked
  // at.
  EXPECT_FALSE(decode_signature(base64(std::vector<uint8_t>(63, 0))));
}

// Keys and signatures made by the minisign tool verify, in both of its signature forms; a changed package, a
// changed trusted comment or another key's id do not.
TEST(FeedPieces, SignatureFilesOfTheMinisignTool) {
  if (!std::filesystem::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  auto at = [&](const char* name) { return (dir.path() / name).string(); };
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  // -W makes a key without a password, so that neither this call nor the signing below stops at a
  // prompt.
  ASSERT_EQ(run("/usr/bin/minisign -G -W -f -p " + at("k.pub") + " -s " + at("k.sec")), 0);
  auto bytes = package_bytes(5'000);
  std::ofstream(at("pkg"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The default form signs a hash of the package; -l in the next call selects the legacy form,
  // which signs the package itself.
  ASSERT_EQ(run("/usr/bin/minisign -S -s " + at("k.sec") + " -m " + at("pkg") + " -x " + at("pkg.ED") + " -t release"),
            0);
  ASSERT_EQ(
      run("/usr/bin/minisign -S -l -s " + at("k.sec") + " -m " + at("pkg") + " -x " + at("pkg.Ed") + " -t release"), 0);
  auto b64_of_file = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return base64(content);
  };
  auto key = decode_public_key(b64_of_file(at("k.pub")));
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->id);
  auto tampered = bytes;
  tampered[10] ^= 1;
  for (const char* form : {"pkg.ED", "pkg.Ed"}) {
    SCOPED_TRACE(form);
    auto sig = decode_signature(b64_of_file(at(form)));
    ASSERT_TRUE(sig);
    ASSERT_TRUE(sig->file);
    EXPECT_EQ(sig->file->trusted_comment, "release");
    EXPECT_TRUE(signature_verifies(*key, *sig, bytes));
    EXPECT_FALSE(signature_verifies(*key, *sig, tampered));
    // Each change is made to a fresh copy, so it is the one difference from the pair that verified
    // above. The trusted comment has a signature of its own in the file.
    auto comment_changed = *sig;
    comment_changed.file->trusted_comment = "release (patched)";
    EXPECT_FALSE(signature_verifies(*key, comment_changed, bytes));
    // The key bytes stay right and one bit of the id differs, so the refusal comes from the id
    // alone.
    auto other_id = *key;
    (*other_id.id)[0] ^= 1;
    EXPECT_FALSE(signature_verifies(other_id, *sig, bytes));
  }
}

TEST(FeedPieces, AddressesMustBeHttpsOrLoopback) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  // The host is compared whole, not by its start: 127.0.0.1.evil.com begins like the loopback
  // address but is another host. The scheme may be in capitals, and https without a host is
  // refused.
  const std::vector<Case> cases = {
      {"https://updates.example.com/feed", true},
      {"HTTPS://updates.example.com/", true},
      {"http://127.0.0.1:8080/feed", true},
      {"http://localhost/feed", true},
      {"http://[::1]:99/", true},
      {"http://updates.example.com/feed", false},
      {"http://127.0.0.1.evil.com/feed", false},
      {"http://localhost.evil.com/", false},
      // User information hides the real host: refused for the feed and the package alike.
      {"http://127.0.0.1:80@evil.example/pkg", false},
      {"http://localhost:80@evil.example/pkg", false},
      {"http://[::1]:80@evil.example/pkg", false},
      {"https://user@updates.example.com/feed", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_allowed(c.url), c.allowed) << c.url;
}

TEST(FeedPieces, FeedAddressPlaceholdersAreFilledAndEncoded) {
  // The plus sign must become %2B, since many servers read a bare one in a query as a space; the
  // space itself becomes %20.
  EXPECT_EQ(
      fill_feed_address("https://h/v1/updates/windows/desktop?current_version={{current_version}}&target={{target}}"
                        "&arch={{arch}}",
                        "3.0.0-dev.6+b 1", "windows", "x86_64"),
      "https://h/v1/updates/windows/desktop?current_version=3.0.0-dev.6%2Bb%201&target=windows&arch=x86_64");
}

TEST(FeedPieces, FeedAnswers) {
  // The key is built from this build's own target and architecture, so the table holds on
  // whichever platform runs it.
  const std::string key = std::string(build_target()) + "-" + std::string(build_arch());
  auto offer = [&](Json entry, std::string version = "3.0.1") {
    return Json{{"version", version}, {"platforms", {{key, entry}}}}.dump();
  };
  Json good = {{"url", "https://cdn.example.com/nuvek-3.0.1.exe"}, {"signature", "c2ln"}};
  struct Case {
    const char* name;
    std::string body;
    // "none", "update" or the expected error's start.
    std::string expected;
  };
  // A key named twice is an error because JSON readers differ in which value they keep. A missing
  // package for this platform has a message of its own, apart from the unreadable answers.
  const std::vector<Case> cases = {
      {"empty body", "", "none"},
      {"blank body", " \n", "none"},
      // Blank is the one white-space rule of src/strings, whatever the process's locale.
      {"blank with a no-break space", "\t\xC2\xA0\r\n", "none"},
      {"an ill-formed byte is not blank", " \xFF ", "updater: invalid feed answer: not JSON"},
      {"newer release", offer(good), "update"},
      {"the running version", offer(good, "3.0.0-dev.6"), "none"},
      {"an older release", offer(good, "2.0.0"), "none"},
      {"not JSON", "{", "updater: invalid feed answer: not JSON"},
      {"not an object", "[1]", "updater: invalid feed answer: not an object"},
      {"no version", Json{{"platforms", Json::object()}}.dump(), "updater: invalid feed answer: no version"},
      {"a version that is not one", offer(good, "soon"), "updater: invalid feed answer: not a version: \"soon\""},
      {"no entry for this platform", Json{{"version", "3.0.1"}, {"platforms", Json::object()}}.dump(),
       "updater: the feed offers no package for " + key},
      {"no signature", offer(Json{{"url", "https://cdn.example.com/x"}}), "updater: invalid feed answer: platform"},
      {"plain http package", offer(Json{{"url", "http://cdn.example.com/x"}, {"signature", "c2ln"}}),
       "updater: package address must use https: \"http://cdn.example.com/x\""},
      {"a package address with user information",
       offer(Json{{"url", "http://127.0.0.1:80@evil.example/pkg"}, {"signature", "c2ln"}}),
       "updater: package address must use https: \"http://127.0.0.1:80@evil.example/pkg\""},
      {"a key named twice", R"({"version":"3.0.1","version":"9.9.9","platforms":{}})",
       "updater: invalid feed answer: duplicate field `version`"},
      {"a key named twice in an entry",
       R"({"version":"3.0.1","platforms":{")" + key +
           R"(":{"url":"https://cdn.example.com/a","url":"https://cdn.example.com/b","signature":"c2ln"}}})",
       "updater: invalid feed answer: duplicate field `url`"},
  };
  for (const auto& c : cases) {
    auto r = parse_feed_answer(c.body, kRunningVersion, build_target(), build_arch());
    if (c.expected == "none") {
      // No update is a success holding an empty value, not an error. The streamed r.error() is
      // evaluated just when the assertion fails, so it is not read from a success.
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_FALSE(*r) << c.name;
    } else if (c.expected == "update") {
      ASSERT_TRUE(r && *r) << c.name;
      EXPECT_EQ((*r)->current_version, kRunningVersion);
      EXPECT_EQ((*r)->version, "3.0.1");
      EXPECT_EQ((*r)->download_url, "https://cdn.example.com/nuvek-3.0.1.exe");
      EXPECT_EQ((*r)->signature, "c2ln");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.expected)) << c.name << ": " << r.error();
    }
  }
}

TEST(FeedPieces, SettingsFromThePackagedConfiguration) {
  auto full = updater_settings_from_config(Json{
      {"updater", {{"endpoints", {"https://h/feed"}}, {"pubkey", "a2V5"}, {"windows", {{"installMode", "quiet"}}}}}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->endpoints, std::vector<std::string>{"https://h/feed"});
  EXPECT_EQ(full->pubkey, "a2V5");
  EXPECT_EQ(full->windows_install_mode, "quiet");

  // No section, a null one, an empty one and an empty list of endpoints count alike as no feed.
  for (const Json& none : {Json::object(), Json{{"updater", nullptr}}, Json{{"updater", Json::object()}},
                           Json{{"updater", {{"endpoints", Json::array()}}}}}) {
    auto r = updater_settings_from_config(none);
    ASSERT_FALSE(r) << none.dump();
    EXPECT_EQ(r.error(), "updater: no update feed configured");
  }
}

TEST(FeedPieces, FeedUpdaterRefusesUnsafeSettings) {
  SigningKey key;
  FeedUpdaterContext ctx{std::string(kRunningVersion), "/tmp", "", ""};
  struct Case {
    platform::UpdaterSettings settings;
    std::string error;
  };
  // Each case spoils either the endpoints or the key and keeps the other usable, so the message
  // can be traced to one setting.
  const std::vector<Case> cases = {
      {{{}, key.public_b64(), "passive"}, "updater: no update feed configured"},
      {{{"http://updates.example.com/feed"}, key.public_b64(), "passive"},
       "updater: feed address must use https: \"http://updates.example.com/feed\""},
      {{{"http://localhost:80@evil.example/feed"}, key.public_b64(), "passive"},
       "updater: feed address must use https: \"http://localhost:80@evil.example/feed\""},
      {{{"https://h/feed"}, "", "passive"}, "updater: no update public key configured"},
      {{{"https://h/feed"}, "bm90IGEga2V5", "passive"}, "updater: invalid update public key"},
  };
  for (const auto& c : cases) {
    auto r = make_feed_updater(c.settings, ctx);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The same context with good settings is accepted, so the refusals above do not stem from the
  // context.
  EXPECT_TRUE(make_feed_updater({{"https://h/feed"}, key.public_b64(), "passive"}, ctx));
}

}  // namespace
}  // namespace nuvek::updater::test
