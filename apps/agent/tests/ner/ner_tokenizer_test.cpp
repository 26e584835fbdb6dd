// BERT tokenization of Turkish text: normalization, splitting, WordPiece and the
// code-point offsets of every piece. The fixture's vocabulary has no q, w or x and
// no "##" forms of capitals, so words with them come out as [UNK].
#include "ner/checkpoint/model_format_error.h"
#include "ner/model/wordpiece_tokenizer.h"
#include "support/ner_test_support.h"
#include "text/unicode_text.h"

#include <gtest/gtest.h>

namespace orv::ner {
namespace {

using namespace orv::ner::testing;

const WordPieceTokenizer& fixture_tokenizer() {
  static const WordPieceTokenizer tok(parse_vocab(read_file(snapshot_dir() / "vocab.txt")),
                                      parse_tokenizer_config(read_file(snapshot_dir() / "tokenizer_config.json")));
  return tok;
}

// "token@start-end" for each piece, joined by blanks.
std::string show(const WordPieceTokenizer& tok, const std::string& text) {
  std::string out;
  for (const Piece& p : tok.tokenize(text)) {
    if (!out.empty()) out += ' ';
    out += tok.token(p.id) + "@" + std::to_string(p.start) + "-" + std::to_string(p.end);
  }
  return out;
}

struct Case {
  const char* what;
  std::string text;
  const char* pieces;
};

TEST(NerTokenizer, CasedTurkishText) {
  const Case cases[] = {
      {"apostrophe suffix", "Ankara'da", "Ankara@0-6 '@6-7 d@7-8 ##a@8-9"},
      {"apostrophe genitive", "Ahmet'in", "Ahmet@0-5 '@5-6 i@6-7 ##n@7-8"},
      {"dotted and dotless I kept as written", "İstanbul ıslak Işık İpek",
       "İstanbul@0-8 ıslak@9-14 Işık@15-19 İpek@20-24"},
      {"capital I is not İ", "Istanbul", "I@0-1 ##s@1-2 ##t@2-3 ##an@3-5 ##b@5-6 ##u@6-7 ##l@7-8"},
      {"numbers and separators", "2023/145 1.250,75",
       "2@0-1 ##0@1-2 ##2@2-3 ##3@3-4 /@4-5 1@5-6 ##4@6-7 ##5@7-8 1@9-10 .@10-11 2@11-12 ##5@12-13 "
       "##0@13-14 ,@14-15 7@15-16 ##5@16-17"},
      {"every punctuation mark is a word", "(Ahmet!?)", "(@0-1 Ahmet@1-6 !@6-7 ?@7-8 )@8-9"},
      {"unicode punctuation outside the vocabulary", "«Ahmet»", "[UNK]@0-1 Ahmet@1-6 [UNK]@6-7"},
      {"unknown letters make the whole word unknown", "Quixote geldi", "[UNK]@0-7 gel@8-11 ##di@11-13"},
      {"capital inside a word has no ## form", "ABD'de", "[UNK]@0-3 '@3-4 d@4-5 ##e@5-6"},
      {"greedy longest match", "dosyası", "dosya@0-5 ##sı@5-7"},
      {"white space of every kind separates", "Ayşe\u00a0Demir\tile\u3000Ahmet\r\nve",
       "Ayşe@0-4 Demir@5-10 ile@11-14 Ahmet@15-20 ve@22-24"},
      {"format and control characters vanish inside a word", "Ah\u200bm\u0001et", "Ahmet@0-7"},
      {"an unassigned code point stays in its word, as the hub library keeps it", "Ahmet\u0378 ve",
       "[UNK]@0-6 ve@7-9"},
      {"NUL and U+FFFD vanish", std::string("Ah\0met\xef\xbf\xbd", 9), "Ahmet@0-6"},
      {"invalid UTF-8 byte counts as one dropped character", "A\xffhmet ve", "Ahmet@0-6 ve@7-9"},
      {"combining mark stays in a cased word", "Ahmet\u0301", "[UNK]@0-6"},
      {"CJK ideographs stand alone", "東京'ya", "[UNK]@0-1 [UNK]@1-2 '@2-3 y@3-4 ##a@4-5"},
      {"astral character is one code point", "🙂 Ahmet", "[UNK]@0-1 Ahmet@2-7"},
      {"only white space", " \t\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(show(fixture_tokenizer(), c.text), c.pieces) << c.what;
}

// Every code point against the model hub's own tokenizer library (the fixture is its
// output, see tokenizer_classes.js): dropped, white space, a word of its own, or a
// piece of the word around it. The library classifies by Unicode 8.0's categories
// (U+2E42, of 7.0, is punctuation there, U+2E45, of 9.0, is not; U+08E2, a 9.0 format
// character, stays); the agent's tables come from ICU and are cut to 8.0 by Age.
TEST(NerTokenizer, EveryCodePointAsTheHubLibrary) {
  const Json ref = Json::parse(read_file(fixture_dir() / "tokenizer_classes.json"));
  const WordPieceTokenizer tok({"[UNK]", "[CLS]", "[SEP]", "a", "b", "##b"}, TokenizerSettings{.lowercase = false, .strip_accents = false});
  const auto ours = [&](char32_t c) -> std::string {
    if (c == U'a' || c == U'b') return "w";
    std::string text = "a";
    append_utf8(text, c);
    text += "b";
    const std::string got = show(tok, text);
    if (got == "a@0-1 ##b@2-3") return "d";
    if (got == "a@0-1 b@2-3") return "s";
    if (got == "a@0-1 [UNK]@1-2 b@2-3") return "p";
    if (got == "[UNK]@0-3") return "w";
    return got;
  };
  int wrong = 0;
  std::size_t checked = 0;
  for (const Json& r : ref["ranges"]) {
    const std::string want = r[2];
    for (auto c = r[0].get<char32_t>(); c <= r[1].get<char32_t>(); ++c, ++checked) {
      if (const std::string got = ours(c); got != want && ++wrong <= 20) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << ": " << got << ", " << ref["library"].get<std::string>() << ": " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(checked, 0x110000u - 0x800u);  // every code point but the surrogates
}

TEST(NerTokenizer, LongWords) {
  const auto& tok = fixture_tokenizer();
  // 100 code points still go through WordPiece; 101 are one [UNK] over the whole word.
  const std::string hundred(100, 'a');
  auto pieces = tok.tokenize("x " + hundred);
  ASSERT_EQ(pieces.size(), 101u);  // [UNK] for "x", then a + 99 × ##a
  EXPECT_EQ(tok.token(pieces[1].id), "a");
  EXPECT_EQ(tok.token(pieces[100].id), "##a");
  EXPECT_EQ(pieces[100].start, 101u);

  std::string long_word;
  for (int i = 0; i < 101; ++i) long_word += "ç";  // 101 code points, 202 bytes
  pieces = tok.tokenize(long_word + " ve");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].id, tok.unk_id());
  EXPECT_EQ(pieces[0].start, 0u);
  EXPECT_EQ(pieces[0].end, 101u);
  EXPECT_EQ(tok.token(pieces[1].id), "ve");
  EXPECT_EQ(pieces[1].start, 102u);
}

TEST(NerTokenizer, UncasedSettingsLowerCaseAndStripAccents) {
  const std::vector<std::string> vocab{"[UNK]", "[CLS]", "[SEP]", "i", "##\u0307", "##s", "is", "cag", "##ı"};
  TokenizerSettings lower_only;
  lower_only.lowercase = true;
  lower_only.strip_accents = false;
  TokenizerSettings uncased;  // defaults: lower-case and strip accents

  // Full lower-casing turns "İ" into "i" and a combining dot, both from code point 0.
  EXPECT_EQ(show(WordPieceTokenizer(vocab, lower_only), "İs"), "i@0-1 ##\u0307@0-1 ##s@1-2");
  // Stripping accents first drops the dot: "İs" is "is", "ÇAĞ" is "cag".
  EXPECT_EQ(show(WordPieceTokenizer(vocab, uncased), "İs ÇAĞ"), "is@0-2 cag@3-6");
  // Lower-case "I" is "i", never "ı".
  EXPECT_EQ(show(WordPieceTokenizer(vocab, uncased), "IS"), "is@0-2");
}

TEST(NerTokenizer, VocabularyFile) {
  EXPECT_EQ(parse_vocab("a\nb\r\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(parse_vocab("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_THROW(parse_vocab(""), ModelFormatError);
  EXPECT_THROW(parse_vocab("a\n\xff\n"), ModelFormatError);
  // A special token missing from the vocabulary: no tokenizer.
  EXPECT_THROW(WordPieceTokenizer({"[UNK]", "[CLS]"}, TokenizerSettings{}), ModelFormatError);
  TokenizerSettings custom;
  custom.unk_token = "<unk>";
  EXPECT_NO_THROW(WordPieceTokenizer({"<unk>", "[CLS]", "[SEP]"}, custom));
}

TEST(NerTokenizer, TokenizerConfigFile) {
  const TokenizerSettings cased = parse_tokenizer_config(R"({"do_lower_case": false, "strip_accents": null})");
  EXPECT_FALSE(cased.lowercase);
  EXPECT_FALSE(cased.strip_accents);
  const TokenizerSettings defaults = parse_tokenizer_config("{}");
  EXPECT_TRUE(defaults.lowercase);
  EXPECT_TRUE(defaults.strip_accents);
  const TokenizerSettings added = parse_tokenizer_config(R"({"unk_token": {"content": "<unk>", "lstrip": false}})");
  EXPECT_EQ(added.unk_token, "<unk>");
  for (const char* bad : {"[]", "{", R"({"do_lower_case": "no"})", R"({"unk_token": 5})", R"({"cls_token": ""})"}) {
    EXPECT_THROW(parse_tokenizer_config(bad), ModelFormatError) << bad;
  }
}

}  // namespace
}  // namespace orv::ner
