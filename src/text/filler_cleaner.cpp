/*
 * Takes the filler words of one language out of a text and tidies the spaces and marks left
 * behind. The word tables become pattern sources, which are compiled for all languages at the
 * first cleaning that needs them and then shared by later calls. A cleaning runs the word patterns
 * until the text stops changing or the passes run out, then removes phrases, collapses repeated
 * words where the language allows it, and tidies. A required pattern that does not compile ends
 * the process, while a substitution that fails on a text only skips that step.
 */
#include "text/filler_cleaner_internal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"
#include "strings/white_space.hpp"
#include "text/unicode_internal.hpp"

// The patterns are built by concatenating strings; at -O3 g++ 12 reports nearly every such concatenation as
// copying past a short string's buffer (false positives of its bounds and overflow analyses), one after another
// as each is rewritten. Only this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"

namespace nuvek::text {

namespace {

constexpr std::string_view kLogTarget = "nuvek_core::text::filler_cleaner";

// Full-width and CJK punctuation that separates a filler like a comma does.
constexpr std::string_view kExtraPunctuation = "、，。．！？「」（）";
// Allowed with ".!?" after a filler at the end of the text; they are only looked at, so they stay.
constexpr std::string_view kExtraSentenceEnds = "。．！？…";
// Unicode's White_Space property, spelled out: the engine's "\s" also takes U+180E MONGOLIAN VOWEL SEPARATOR,
// which has not been white space since Unicode 6.3, and a filler next to it must not be cleaned as if a space
// stood there.
constexpr std::string_view kWhiteSpaceSet =
    R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
std::string white() { return "[" + std::string(kWhiteSpaceSet) + "]"; }
std::string not_white() { return "[^" + std::string(kWhiteSpaceSet) + "]"; }

// The two guards refuse a filler that touches a letter or digit of any script, so the "um" in
// "album" or "umbrella" is left alone.
constexpr std::string_view kGuardBefore = R"((?<![\p{L}\p{N}]))";
constexpr std::string_view kGuardAfter = R"((?![\p{L}\p{N}]))";

std::string separator_before() {
  return "(?:[,;" + std::string(kExtraPunctuation) + "]" + white() + "*|" + white() + "+[,;]" + white() + "*|" +
         white() + "+)";
}
std::string separator_after() {
  // The alternative with a mark comes first: in "so um , yes" plain white space would match too,
  // but would leave the comma behind.
  return "(?:" + white() + "*[,;" + std::string(kExtraPunctuation) + "]" + white() + "*|" + white() + "+)";
}
std::string phrase_punctuation() { return "[,;" + std::string(kExtraPunctuation) + "]"; }

// The first list is removed wherever separators or the text's edges surround a word, the second
// only between two punctuation marks. The flag turns on collapse_repeats for the language.
std::vector<FillerTable> make_tables() {
  // Every string is in Normalization Form C. "е-е" is Cyrillic е, hyphen-minus, Cyrillic е; "ıı"/"ııı" use
  // the dotless i. "tipo assim" and "tak jakby" are words (with one inner space), not phrases.
  return {
      {"en",
       {"uh", "um", "uhm", "umm", "uhh", "uhhh", "ah", "hmm", "hm", "mmm", "mm", "mh", "eh", "ehh", "er", "erm"},
       {"i mean", "sort of", "kind of"},
       true},
      {"uk", {"хм", "ммм", "hmm", "mmm", "е-е", "ее", "ем", "емм", "ну", "коротше", "тіпа"}, {}, true},
      {"es", {"ehm", "mmm", "hmm", "hm", "eh", "em"}, {"o sea"}, true},
      {"pt", {"ahm", "hmm", "mmm", "hm", "uhm", "umm", "tipo assim"}, {}, true},
      {"fr", {"euh", "hmm", "hm", "mmm", "bah", "ben", "eh", "heu"}, {"du coup"}, true},
      {"de", {"äh", "ähm", "hmm", "hm", "mmm", "öh", "öhm", "tja"}, {}, true},
      {"it", {"ehm", "hmm", "mmm", "hm", "boh", "eh", "mah", "uhm", "umm"}, {"cioè"}, true},
      {"cs", {"ehm", "hmm", "mmm", "hm", "eee", "em"}, {}, true},
      {"pl", {"hmm", "mmm", "hm", "eee", "yyy", "yyyy", "tak jakby"}, {}, true},
      {"tr", {"hmm", "mmm", "hm", "ee", "eee", "ıı", "ııı"}, {}, true},
      {"vi", {"hmm", "mmm", "hm", "ờ", "ừ"}, {}, false},
      {"ja", {"hmm", "mmm", "えーと", "えっと", "ええと", "うーん", "なんか", "まあ", "まー"}, {}, false},
      {"ko", {"hmm", "mmm", "음", "어", "어어", "있잖아"}, {"그러니까"}, false},
      {"zh", {"hmm", "mmm", "呃", "嗯"}, {}, false},
      {"ar", {"hmm", "mmm", "اه", "أه", "يعني"}, {}, false},
  };
}

[[noreturn]] void fatal(const std::string& message) {
  log::error(kLogTarget, message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The sources are built from the constant tables alone, so a failure here is a mistake in a table
// or a pattern, never the effect of a user's text.
Regex compile_or_die(const std::string& pattern, std::string_view code) {
  auto re = Regex::compile(pattern);
  if (!re) fatal("CompiledPatterns init failed for language '" + std::string(code) + "' — regex regression?");
  return std::move(*re);
}

struct TidyPatterns {
  Regex spaces, commas, repeated_marks, space_before_mark;
};

const TidyPatterns& tidy_patterns() {
  static const TidyPatterns tidy = [] {
    auto one = [](std::string_view pattern) {
      auto re = Regex::compile(pattern);
      if (!re) fatal("tidy-up pattern '" + std::string(pattern) + "' failed to compile — regex regression?");
      return std::move(*re);
    };
    // In order: "a  b" becomes "a b"; "a, , b" becomes "a, b"; "wait..." becomes "wait.", while
    // "?!" stays because the marks differ; "yes !" becomes "yes!".
    return TidyPatterns{one(" +"), one("," + white() + "*,"), one(R"(([.!?])\1+)"), one(white() + R"(+([.,;:!?]))")};
  }();
  return tidy;
}

// A substitution the engine cannot finish (a match limit on a pathological text) leaves the text as it was.
std::string substitute(const Regex& re, const std::string& text, std::string_view replacement, bool expand = false) {
  auto out = re.replace_all(text, replacement, expand);
  if (!out) {
    log::warn(kLogTarget, "filler pattern skipped on this text (best-effort, ignored): {}", out.error().message());
    return text;
  }
  return std::move(*out);
}

bool is_affix_char(char32_t c) { return uni::is_punctuation(c); }

std::string_view leading_affix(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size()) {
    // next_code_point moves its index past the character it reads, so a copy is advanced and `i`
    // follows only once the character proves to be punctuation.
    std::size_t next = i;
    if (!is_affix_char(uni::next_code_point(piece, next))) break;
    i = next;
  }
  return piece.substr(0, i);
}

std::string_view trailing_affix(std::string_view piece) {
  std::size_t i = 0, tail_start = 0;
  while (i < piece.size()) {
    const char32_t c = uni::next_code_point(piece, i);
    // The text is decoded forwards only, so the tail start moves behind each character that is not
    // punctuation. "yes?!" ends with 3 and gives "?!"; a piece of nothing but punctuation is
    // returned whole.
    if (!is_affix_char(c)) tail_start = i;
  }
  return piece.substr(tail_start);
}

// Collapses runs of three or more equal words (compared without edge punctuation, ignoring case) into one.
std::string collapse_repeats(const std::string& text) {
  // Each white-space character ends a piece, so two in a row give an empty piece between them. The
  // pieces are joined with plain spaces later, which turns a tab or line break into a space.
  std::vector<std::string_view> pieces;
  const std::string_view s = text;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (uni::is_white_space(uni::next_code_point(s, i))) {
      pieces.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  pieces.push_back(s.substr(start));
  // Too few pieces for a run; returning here also keeps the original white space.
  if (pieces.size() < 3) return text;

  std::vector<std::string> keys;
  keys.reserve(pieces.size());
  // "No,", "no" and "NO!" all get the key "no"; a piece of punctuation alone gets an empty key.
  for (std::string_view p : pieces) keys.push_back(uni::to_lower(uni::trim_if(p, uni::is_punctuation)));

  std::string out;
  out.reserve(text.size());
  bool first = true;
  auto emit = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    // `first` is kept apart from `out` because an empty leading piece adds nothing to `out`, yet
    // the next piece still needs its space.
    if (!first) out.push_back(' ');
    first = false;
    out.append(a);
    out.append(b);
    out.append(c);
  };
  std::size_t k = 0;
  while (k < pieces.size()) {
    if (pieces[k].empty()) {
      emit({});
      ++k;
      continue;
    }
    std::size_t end = k + 1;
    // An empty key starts no run, so "- - -" is not collapsed.
    if (!keys[k].empty())
      while (end < pieces.size() && keys[end] == keys[k]) ++end;
    // A pair such as "very very" is ordinary speech and stays.
    if (end - k < 3) {
      emit(pieces[k]);
      ++k;
      continue;
    }
    // The outer marks of the run survive and the inner ones go: "(No, no, no!)" becomes "(No!)",
    // in the case of the first word. With no outer marks the first piece goes out as it stands, so
    // "no, no no way" becomes "no, way".
    const std::string_view lead = leading_affix(pieces[k]);
    const std::string_view trail = trailing_affix(pieces[end - 1]);
    if (lead.empty() && trail.empty())
      emit(pieces[k]);
    else
      emit(lead, uni::trim_if(pieces[k], uni::is_punctuation), trail);
    k = end;
  }
  return out;
}

}  // namespace

const std::vector<FillerTable>& filler_tables() {
  static const std::vector<FillerTable> tables = make_tables();
  return tables;
}

// The match is exact, so "EN" or "en-US" finds no table. The pointer leads into a static vector
// that never changes and stays valid for the rest of the run.
const FillerTable* filler_table_for_language(std::string_view code) {
  for (const FillerTable& t : filler_tables())
    if (t.code == code) return &t;
  return nullptr;
}

// Working byte by byte is sound for UTF-8, whose multi-byte characters contain no ASCII bytes. The
// hyphen is not escaped, so the result belongs outside a bracket class.
std::string escape_pattern(std::string_view literal) {
  static constexpr std::string_view kMeta = "#$()*+.?[\\]^{|}";
  std::string out;
  out.reserve(literal.size() + 4);
  for (char ch : literal) {
    if (kMeta.find(ch) != std::string_view::npos) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

std::string filler_alternation(const std::vector<std::string_view>& words) {
  std::vector<std::pair<std::size_t, std::string_view>> sorted;
  sorted.reserve(words.size());
  for (std::string_view w : words) sorted.emplace_back(uni::grapheme_count(w), w);
  // Alternatives are tried from left to right, so "umm" comes before "um". The stable sort keeps
  // table order among words of equal length.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (const auto& [len, w] : sorted) {
    if (!out.empty()) out.push_back('|');
    out += escape_pattern(w);
  }
  return out;
}

FillerPatternSources filler_pattern_sources(const FillerTable& table) {
  const std::string w = "(?:" + filler_alternation(table.words) + ")";
  const std::string gb(kGuardBefore), ga(kGuardAfter);
  FillerPatternSources src;
  // Takes the separators on both sides along with the filler, for one space in return: "so, um,
  // yes" becomes "so yes".
  src.between =
      "(?i)(?<=" + not_white() + ")" + separator_before() + gb + w + ga + separator_after() + "(?=" + not_white() + ")";
  // Needs the filler at the very first character: "um, hello" becomes "hello".
  src.at_start = R"((?i)\A)" + gb + w + ga + separator_after();
  // Takes the separator before the filler but not the closing marks: "that's it, um." becomes
  // "that's it."
  src.at_end =
      "(?i)" + separator_before() + gb + w + ga + white() + "*(?=[.!?" + std::string(kExtraSentenceEnds) + R"(]*\z))";
  // Covers a text that is only a filler and marks, such as "Hmm?", which has no separator for the
  // other patterns to match.
  src.whole = R"((?i)\A)" + gb + w + ga + "[" + std::string(kWhiteSpaceSet) + ".,;:!?" +
              std::string(kExtraPunctuation) + R"(]*\z)";
  if (!table.phrases.empty()) {
    const std::string p = "(?:" + filler_alternation(table.phrases) + ")";
    // The mark before the phrase is removed and the one after it only looked at: "so, i mean, yes"
    // becomes "so, yes", and a second phrase right behind can still use that mark. "a kind of
    // bird" has no marks around the phrase and stays.
    src.phrase = "(?i)(?<=" + not_white() + ")" + white() + "*" + phrase_punctuation() + white() + "*" + gb + p + ga +
                 "(?=" + white() + "*" + phrase_punctuation() + ")";
  }
  return src;
}

FillerPatternMap compile_filler_patterns() {
  FillerPatternMap map;
  for (const FillerTable& table : filler_tables()) {
    // An empty list would give "(?:)", which matches the empty string, so the patterns could match
    // where no filler stands.
    if (table.words.empty()) continue;
    const FillerPatternSources src = filler_pattern_sources(table);
    CompiledPatterns compiled{compile_or_die(src.between, table.code), compile_or_die(src.at_start, table.code),
                              compile_or_die(src.at_end, table.code), compile_or_die(src.whole, table.code),
                              std::nullopt};
    // A phrase pattern is an extra; the language still works without it.
    if (src.phrase) compiled.phrase = Regex::compile(*src.phrase);
    map.emplace(std::string(table.code), std::move(compiled));
  }
  return map;
}

const FillerPatternMap& filler_patterns() {
  // A function-local static: built once, and concurrent first callers wait for it.
  static const FillerPatternMap map = compile_filler_patterns();
  return map;
}

// Without a language or a table for it, or with a blank text, the text comes back byte for byte.
// Otherwise it comes back normalised, trimmed and tidied even when it held no filler.
std::string clean_fillers(std::string_view text, std::optional<std::string_view> language) {
  if (!language) return std::string(text);
  const FillerTable* table = filler_table_for_language(*language);
  if (table == nullptr) return std::string(text);
  if (strings::trim_white_space(text).empty()) return std::string(text);

  const FillerPatternMap& map = filler_patterns();
  const auto found = map.find(table->code);
  if (found == map.end()) return std::string(text);
  const CompiledPatterns& p = found->second;

  // The table words are in composed form, so an "äh" typed with a combining mark would not match
  // before normalisation. Leading white space must go because at_start allows none before the
  // filler.
  std::string s(strings::trim_white_space_start(uni::to_nfc(text)));
  for (int pass = 0; pass < 4; ++pass) {
    const std::string before = s;
    s = substitute(p.between, s, " ");
    s = substitute(p.at_start, s, "");
    s = substitute(p.at_end, s, "");
    s = substitute(p.whole, s, "");
    if (s == before) break;
  }
  if (p.phrase) s = substitute(*p.phrase, s, "");
  // Comes after the fillers are gone, since that can bring equal words together: "no um no um no"
  // is "no no no" by now and becomes "no".
  if (table->collapse_repeats) s = collapse_repeats(s);

  const TidyPatterns& tidy = tidy_patterns();
  s = substitute(tidy.spaces, s, " ");
  s = substitute(tidy.commas, s, ",");
  // The last argument makes "$1" stand for the captured mark instead of literal text.
  s = substitute(tidy.repeated_marks, s, "$1", true);
  s = substitute(tidy.space_before_mark, s, "$1", true);
  return std::string(strings::trim_white_space(s));
}

}  // namespace nuvek::text

#pragma GCC diagnostic pop
