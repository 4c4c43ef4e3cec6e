/*
 * Decides whether a feed's answer offers a newer release and whether a downloaded package carries
 * a valid signature. parse_feed_answer reads the JSON, ranks the offered version with
 * compare_versions and, for a newer one, turns the entry for this system into a descriptor. The
 * signature travels in it as text; decode_signature and decode_public_key turn such texts into
 * fixed-size arrays, which signature_verifies checks with libsodium. Apart from libsodium's
 * one-time initialisation no state is kept, and malformed input comes back as nullopt, false or an
 * error text.
 */
#include "updater/feed.hpp"

#include "log/log.hpp"
#include "net/url.hpp"
#include "replies/replies.hpp"
#include "strings/ascii.hpp"
#include "strings/percent.hpp"
#include "strings/utf8.hpp"
#include "strings/white_space.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <tuple>

namespace nuvek::updater {
namespace {

// The identifiers in pre are views into the text given to parse_version, so a Version must not
// outlive that text.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> number(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which fits below the uint64_t limit of
  // 18446744073709551615; twenty could wrap around, so they are refused. Leading zeros pass: "01"
  // gives 1.
  if (!all_digits(s) || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

// Empty pieces are kept, so "1..2" gives "1", "", "2" and an empty text gives one empty piece.
// parse_version relies on this to refuse missing parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// "v1.2.3-rc.1+b7" loses the v, has "b7" checked and dropped, sets "rc.1" aside and leaves "1.2.3"
// for the three numbers.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata goes first because it may contain dashes itself: in "1.0.0+a-b" the search for
  // a dash would otherwise find a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (id.empty() ||
          !std::all_of(id.begin(), id.end(), [](char c) { return strings::is_ascii_alnum(c) || c == '-'; }))
        return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  Version v{*a, *b, *c, {}};
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty() ||
          !std::all_of(id.begin(), id.end(), [](char ch) { return strings::is_ascii_alnum(ch) || ch == '-'; }))
        return std::nullopt;
      v.pre.push_back(id);
    }
  }
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Numeric identifiers compare by value; drop leading zeros and compare by length, then by digits.
    auto strip = [](std::string_view s) {
      while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
      return s;
    };
    a = strip(a);
    b = strip(b);
    // With equal lengths and no leading zeros, text order equals numeric order, so the comparison
    // below also serves digits too long for a uint64_t: "9" is below "10" by length, "12" below
    // "15" by text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (na != nb) {
    // A numeric identifier ranks below one that is not: 1.0.0-1 comes before 1.0.0-alpha.
    return na ? -1 : 1;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Three bytes for each full group of four characters, and three more for an incomplete last
  // group; len then gives the true size. The 44 characters of a 32-byte key reserve 36 bytes.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // White space between characters is skipped. The null end pointer makes libsodium fail on
  // anything left undecoded, so trailing garbage is refused rather than cut off.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised and a negative value on failure.
  // The static runs it once, even with several threads, and keeps a failure for good.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so a value that contains the placeholder cannot
  // cause an endless loop.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

bool is_version(std::string_view text) { return parse_version(text).has_value(); }

std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  if (!va) return std::unexpected(fmt::format("not a version: {}", strings::bound_peer_text(log::debug_quoted(a))));
  auto vb = parse_version(b);
  if (!vb) return std::unexpected(fmt::format("not a version: {}", strings::bound_peer_text(log::debug_quoted(b))));
  auto core_a = std::tie(va->major, va->minor, va->patch);
  auto core_b = std::tie(vb->major, vb->minor, vb->patch);
  if (core_a != core_b) return core_a < core_b ? -1 : 1;
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() && vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
    if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  // All shared identifiers are equal, so the shorter list ranks lower: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

std::optional<PublicKey> decode_public_key(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  auto raw = base64_decode(text);
  if (!raw) return std::nullopt;
  PublicKey key;
  // The decoded length tells the two forms apart: 32 bytes are the bare key, which leaves id
  // empty; anything else must be a key file.
  if (raw->size() == key.key.size()) {
    std::copy(raw->begin(), raw->end(), key.key.begin());
    return key;
  }
  std::string_view file(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto lines = split(file, '\n');
  if (lines.size() < 2) return std::nullopt;
  auto inner = base64_decode(lines[1]);
  if (!inner || inner->size() != 2 + 8 + key.key.size() || (*inner)[0] != 'E' || (*inner)[1] != 'd')
    return std::nullopt;
  key.id.emplace();
  std::copy(inner->begin() + 2, inner->begin() + 10, key.id->begin());
  std::copy(inner->begin() + 10, inner->end(), key.key.begin());
  return key;
}

std::optional<Signature> decode_signature(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  auto raw = base64_decode(text);
  if (!raw) return std::nullopt;
  Signature sig;
  if (raw->size() == sig.sig.size()) {
    std::copy(raw->begin(), raw->end(), sig.sig.begin());
    return sig;
  }
  std::string_view file(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto lines = split(file, '\n');
  // A carriage return has to go before the trusted comment is copied, since signature_verifies
  // feeds that comment to the global check byte for byte.
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return std::nullopt;
  auto first = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The first signature must come with its algorithm and key id, 2 + 8 + 64 = 74 bytes, while the
  // global one stands alone at 64.
  if (!first || first->size() != 2 + 8 + sig.sig.size() || !global || global->size() != 64) return std::nullopt;
  if ((*first)[0] != 'E' || ((*first)[1] != 'd' && (*first)[1] != 'D')) return std::nullopt;
  sig.prehashed = (*first)[1] == 'D';
  Signature::File f;
  std::copy(first->begin() + 2, first->begin() + 10, f.key_id.begin());
  std::copy(first->begin() + 10, first->end(), sig.sig.begin());
  f.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), f.global.begin());
  sig.file = std::move(f);
  return sig;
}

bool signature_verifies(const PublicKey& key, const Signature& signature, std::span<const uint8_t> bytes) {
  if (!sodium_ready()) return false;
  // Key ids are compared only when both sides have one; a bare key or a bare signature goes
  // straight to the cryptographic check.
  if (signature.file && key.id && signature.file->key_id != *key.id) return false;
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const uint8_t> message = bytes;
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
    message = digest;
  }
  if (crypto_sign_verify_detached(signature.sig.data(), message.data(), message.size(), key.key.data()) != 0)
    return false;
  if (!signature.file) return true;
  // The trusted comment is bound to the signature by the second, global signature.
  std::vector<uint8_t> signed_comment(signature.sig.begin(), signature.sig.end());
  signed_comment.insert(signed_comment.end(), signature.file->trusted_comment.begin(),
                        signature.file->trusted_comment.end());
  return crypto_sign_verify_detached(signature.file->global.data(), signed_comment.data(), signed_comment.size(),
                                     key.key.data()) == 0;
}

bool address_allowed(std::string_view url) { return net::https_or_loopback_http(url); }

std::string fill_feed_address(std::string_view endpoint, std::string_view current_version, std::string_view target,
                              std::string_view arch) {
  std::string out(endpoint);
  replace_all(out, "{{current_version}}", strings::percent_encode(current_version));
  replace_all(out, "{{target}}", strings::percent_encode(target));
  replace_all(out, "{{arch}}", strings::percent_encode(arch));
  return out;
}

std::expected<std::optional<platform::UpdateDescriptor>, std::string> parse_feed_answer(
    std::string_view body, std::string_view current_version, std::string_view target, std::string_view arch) {
  using Result = std::expected<std::optional<platform::UpdateDescriptor>, std::string>;
  auto bad = [](std::string_view why) -> Result {
    return std::unexpected(fmt::format("updater: invalid feed answer: {}", why));
  };
  if (strings::is_blank(body)) return std::nullopt;
  // A key named twice is refused like every reply of the service: "duplicate field `version`".
  auto read = replies::read_json(body);
  // Only the repeated-key message is passed on; other parse faults become "not JSON".
  if (!read)
    return bad(read.error().kind == replies::ParseFault::Kind::RepeatedKey ? read.error().message : "not JSON");
  const replies::Json& doc = *read;
  if (!doc.is_object()) return bad("not an object");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return bad("no version");
  auto offered = version->get<std::string>();
  if (offered.size() > kMaxFeedVersionBytes)
    return bad(fmt::format("a version longer than {} bytes", kMaxFeedVersionBytes));
  // Versions are compared before the platforms are looked at, so an equal or older offer counts as
  // no update even when it has no package for this system.
  auto order = compare_versions(offered, current_version);
  if (!order) return bad(order.error());
  if (*order <= 0) return std::nullopt;

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return bad("no platforms");
  auto key = fmt::format("{}-{}", target, arch);
  auto entry = platforms->find(key);
  if (entry == platforms->end()) return std::unexpected(fmt::format("updater: the feed offers no package for {}", key));
  if (!entry->is_object()) return bad(fmt::format("platform {} is not an object", key));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string()) return bad(fmt::format("platform {} has no url", key));
  if (signature == entry->end() || !signature->is_string())
    return bad(fmt::format("platform {} has no signature", key));
  if (!address_allowed(url->get<std::string>()))
    return std::unexpected(fmt::format("updater: package address must use https: {}",
                                       strings::bound_peer_text(log::debug_quoted(url->get<std::string>()))));

  platform::UpdateDescriptor d;
  d.current_version = std::string(current_version);
  d.version = std::move(offered);
  d.download_url = url->get<std::string>();
  d.signature = signature->get<std::string>();
  // Notes and date are optional: a missing one, or one that is not a string, leaves its field
  // unset and the offer valid.
  if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) d.notes = notes->get<std::string>();
  if (auto date = doc.find("pub_date"); date != doc.end() && date->is_string()) d.date = date->get<std::string>();
  return d;
}

// parse_feed_answer joins a target and an architecture into the platform key, for example
// "linux-x86_64", so a changed spelling here would no longer match the feed's entries.
std::string_view build_target() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#else
  return "unknown";
#endif
}

}  // namespace nuvek::updater
