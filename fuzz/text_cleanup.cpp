// The clean-up chain of a recognised text with a dictionary and snippets taken from the input, then the output
// finishing. Layout: an options byte, a threshold byte, then text NUL dictionary NUL snippets NUL signature,
// where the dictionary and the snippets are lines of "key=value". Well-formed text in gives well-formed text out.
#include "fuzz_support.hpp"
#include "text/text.hpp"

namespace {

nuvek::text::TextPairs cleanup_pairs(std::string_view lines, bool& well_formed) {
  nuvek::text::TextPairs pairs;
  if (lines.empty()) return pairs;
  for (auto line : nuvek::fuzz::split_text(lines, '\n')) {
    if (pairs.size() >= 64) break;
    auto eq = line.find('=');
    std::string key(line.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    well_formed = well_formed && nuvek::fuzz::well_formed_utf8(key) && nuvek::fuzz::well_formed_utf8(value);
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  fuzz::Input in(data, size);
  static constexpr const char* kCleanupLanguages[] = {nullptr, "",   "auto", "en", "uk", "es", "pt", "fr", "de", "it",
                                                      "cs",    "pl", "tr",   "vi", "ja", "ko", "zh", "ar", "xx"};
  const uint8_t flags = in.byte();
  const uint8_t threshold = in.byte();
  const char* code = kCleanupLanguages[(flags >> 3) % std::size(kCleanupLanguages)];
  const text::CleanupOptions options{
      .language = code ? std::optional<std::string>(code) : std::nullopt,
      .fuzzy_threshold = threshold / 255.0,
      .fuzzy_enabled = (flags & 1) != 0,
      .filler_cleanup_enabled = (flags & 2) != 0,
  };

  auto utterance = in.field();
  bool well_formed = fuzz::well_formed_utf8(utterance);
  auto dictionary = cleanup_pairs(in.field(), well_formed);
  auto snippets = cleanup_pairs(in.field(), well_formed);
  auto signature = in.rest();
  well_formed = well_formed && fuzz::well_formed_utf8(signature);

  auto cleaned = text::apply_text_cleanup(utterance, options, dictionary, snippets);
  text::OutputOptions output{
      .signature = std::string(signature), .creator_mode = (flags & 4) != 0, .trailing_space = (flags & 0x80) != 0};
  auto finished = text::finish_output_text(cleaned, output);
  if (well_formed) {
    NUVEK_FUZZ_CHECK(fuzz::well_formed_utf8(cleaned));
    NUVEK_FUZZ_CHECK(fuzz::well_formed_utf8(finished));
  }
  return 0;
}
