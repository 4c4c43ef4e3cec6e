/*
 * Reads a JSON vocabulary into a table indexed by token id and turns decoded tokens into plain
 * text or timed words. Loading goes from raw bytes through a UTF-8 check to JSON parsing, and a
 * Vocabulary is built only after the member types, the entry count and the ids have passed. On the
 * text side, word markers become spaces before any trimming, because the trimming predicates test
 * for space characters and not for the marker. The two trimming functions share one template and
 * differ only in the set of characters they remove.
 */
#include "sorvel/vocab.hpp"

#include "utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace sorvel {

namespace {

constexpr double kVocabFrameSeconds = 0.08;

// Line feed and carriage return are not in this set, so text trimmed with it keeps line breaks at
// its ends. U+200B is in it, unlike in is_white_space.
bool is_trim_space(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result is a view into `text`, so the caller's buffer must outlive it. An ill-formed byte
// decodes to U+FFFD, which none of the predicates used here accept, so trimming stops there.
template <class Pred>
std::string_view trim_by(std::string_view text, Pred pred) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = utf8::decode(text, begin);
    if (!pred(d.cp)) {
      break;
    }
    begin += d.size;
  }
  std::size_t end = text.size();
  // When every character matched, `begin` is already at the end, this loop does not run and the
  // result is empty. The bound also keeps `end` above zero, which decode_before needs because it
  // reads the byte at `end - 1`.
  while (end > begin) {
    std::size_t start = 0;
    const char32_t c = utf8::decode_before(text, end, start);
    if (!pred(c)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string replace_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.substr(pos, kWordMarker.size()) == kWordMarker) {
      out += ' ';
      pos += kWordMarker.size();
    } else {
      out += text[pos++];
    }
  }
  return out;
}

enum class IdParse { Ok, Bad };

/// An unsigned decimal of at most 64 bits: optional '+', then one or more ASCII digits.
IdParse parse_id(std::string_view name, std::uint64_t& value) {
  std::size_t pos = 0;
  if (pos < name.size() && name[pos] == '+') {
    ++pos;
  }
  // Catches both an empty name and a lone '+'.
  if (pos == name.size()) {
    return IdParse::Bad;
  }
  std::uint64_t v = 0;
  for (; pos < name.size(); ++pos) {
    const char ch = name[pos];
    if (ch < '0' || ch > '9') {
      return IdParse::Bad;
    }
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // The test runs before the multiplication so that `v` cannot wrap. With v =
    // 1844674407370955161, the digit 5 still fits and gives the 64-bit maximum, while the digit 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return IdParse::Bad;
    }
    v = v * 10 + digit;
  }
  // Written only on success; a refused name leaves the caller's value untouched.
  value = v;
  return IdParse::Ok;
}

// A word starts one frame before its token's frame, but not before zero: frames 0 and 1 both give
// 0.0 s and frame 25 gives 24 * 0.08 = 1.92 s. Widening to 64 bits first keeps the subtraction
// from overflowing at the lowest frame value.
double word_start(std::int32_t frame) {
  return static_cast<double>(std::max<std::int64_t>(static_cast<std::int64_t>(frame) - 1, 0)) * kVocabFrameSeconds;
}

}  // namespace

Vocabulary::Vocabulary(std::vector<std::optional<std::string>> entries) : entries_(std::move(entries)) {
  // Fixes the table at kVocabSize slots whatever the caller passed, so text() can index any id
  // below that bound. Added slots hold no text.
  entries_.resize(kVocabSize);
}

// Null means that the id is outside the table or has no entry, so callers must test for it.
// Otherwise the pointer refers to the string inside this object and must not outlive it.
const std::string* Vocabulary::text(std::uint32_t id) const {
  if (id >= kVocabSize || !entries_[id]) {
    return nullptr;
  }
  return &*entries_[id];
}

std::expected<Vocabulary, TranscribeError> parse_vocab(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(TranscribeError::model_load(std::string("vocab.json: ") + e.what()));
  }
  if (!doc.is_object()) {
    return std::unexpected(
        TranscribeError::model_load(std::string("vocab.json: expected a JSON object, got ") + doc.type_name()));
  }
  // Checked for all members up front because the later get<std::string>() throws on another type,
  // and that call is outside the try block.
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      return std::unexpected(
          TranscribeError::model_load("vocab.json: member \"" + name + "\" is not a string but " + value.type_name()));
    }
  }
  // The parser keeps the last value of a repeated member name, so the object holds distinct names only.
  if (doc.size() != kVocabSize) {
    return std::unexpected(TranscribeError::model_load("vocab.json: expected " + std::to_string(kVocabSize) +
                                                       " entries, got " + std::to_string(doc.size())));
  }
  std::vector<std::optional<std::string>> entries(kVocabSize);
  for (auto& [name, value] : doc.items()) {
    std::uint64_t id = 0;
    if (parse_id(name, id) == IdParse::Bad) {
      return std::unexpected(TranscribeError::model_load("vocab.json: bad id " + name));
    }
    if (id >= kVocabSize) {
      return std::unexpected(TranscribeError::model_load("vocab.json: id " + std::to_string(id) + " out of range"));
    }
    entries[id] = value.get<std::string>();
  }
  return Vocabulary(std::move(entries));
}

std::expected<Vocabulary, TranscribeError> load_vocab(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "vocab.json";
  // Binary mode hands the bytes on without newline translation, so the UTF-8 check sees the file
  // as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(TranscribeError::model_load(path.string() + ": " + std::strerror(errno)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(TranscribeError::model_load(path.string() + ": read failed"));
  }
  if (!utf8::valid(text)) {
    return std::unexpected(TranscribeError::model_load(path.string() + ": stream did not contain valid UTF-8"));
  }
  return parse_vocab(text);
}

std::string_view trim_spaces(std::string_view text) { return trim_by(text, is_trim_space); }

std::string_view trim_text(std::string_view text) {
  return trim_by(text, [](char32_t c) { return is_white_space(c) || c == 0x200B; });
}

// Ids without text add nothing to the result, whereas tokens_to_words gives them a placeholder.
std::string tokens_to_text(std::span<const TokenRecord> tokens, const Vocabulary& vocab) {
  std::string joined;
  for (const TokenRecord& t : tokens) {
    if (const std::string* text = vocab.text(t.token)) {
      joined += *text;
    }
  }
  // trim_spaces returns a view into the temporary string made by replace_markers, so the copy has
  // to be made within this same expression.
  return std::string(trim_spaces(replace_markers(joined)));
}

std::string strip_unk_markers(std::string_view text) {
  // Text without the marker comes back unchanged, including its outer spaces and any double
  // spaces.
  if (text.find(kUnknownToken) == std::string_view::npos) {
    return std::string(text);
  }
  std::string removed;
  removed.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.substr(pos, kUnknownToken.size()) == kUnknownToken) {
      pos += kUnknownToken.size();
    } else {
      removed += text[pos++];
    }
  }
  // Removing a marker that stood between two spaces leaves them side by side, so a second pass
  // narrows each run of two or more white-space characters to one space. A single white-space
  // character, such as a lone line break, is kept as it is.
  std::string out;
  out.reserve(removed.size());
  std::string_view rv = removed;
  for (std::size_t pos = 0; pos < rv.size();) {
    auto d = utf8::decode(rv, pos);
    if (!is_white_space(d.cp)) {
      out.append(rv.substr(pos, d.size));
      pos += d.size;
      continue;
    }
    const std::size_t run_start = pos;
    std::size_t run_chars = 0;
    while (pos < rv.size()) {
      d = utf8::decode(rv, pos);
      if (!is_white_space(d.cp)) {
        break;
      }
      pos += d.size;
      ++run_chars;
    }
    if (run_chars >= 2) {
      out += ' ';
    } else {
      out.append(rv.substr(run_start, pos - run_start));
    }
  }
  return std::string(trim_text(out));
}

std::vector<Word> tokens_to_words(std::span<const TokenRecord> tokens, const Vocabulary& vocab) {
  std::vector<TokenRecord> sorted(tokens.begin(), tokens.end());
  // Sorts a copy by frame, since a token's end may depend on the start of the one after it. The
  // sort is stable, so tokens that share a frame keep their given order.
  std::ranges::stable_sort(sorted, {}, &TokenRecord::frame);
  std::vector<Word> words;
  words.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const TokenRecord& t = sorted[i];
    Word w;
    w.start = word_start(t.frame);
    if (t.duration > 0) {
      w.end = w.start + std::max(static_cast<double>(t.duration) * kVocabFrameSeconds, kVocabFrameSeconds);
    } else {
      // Without a duration the word lasts one frame or until the next token starts, whichever is
      // later. At frame 11 with the next token at frame 15, it starts at 0.80 s and ends at 1.12 s
      // instead of 0.88 s.
      w.end = w.start + kVocabFrameSeconds;
      if (i + 1 < sorted.size()) {
        w.end = std::max(w.end, word_start(sorted[i + 1].frame));
      }
    }
    w.end = std::max(w.end, w.start + 0.001);
    const std::string* text = vocab.text(t.token);
    // An id without text becomes, for example, "token_17", so each token still yields a word. The
    // placeholder is a temporary string behind a view, which lives long enough because
    // replace_markers copies it within this statement.
    w.text = replace_markers(text != nullptr ? std::string_view(*text) : "token_" + std::to_string(t.token));
    w.token = t.token;
    w.confidence = t.prob;
    words.push_back(std::move(w));
  }
  return words;
}

std::vector<Word> drop_bracketed_words(std::vector<Word> words) {
  std::erase_if(words, [](const Word& w) {
    // Trimming comes first because a converted word marker can leave a space before the '<'. The
    // length test keeps front() and back() off an empty view.
    const std::string_view t = trim_text(w.text);
    return t.size() >= 2 && t.front() == '<' && t.back() == '>';
  });
  return words;
}

}  // namespace sorvel
