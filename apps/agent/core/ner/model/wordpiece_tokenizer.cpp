/*
 * Turns UTF-8 text into vocabulary ids, each paired with the code-point range it came from. The
 * constructor indexes the token list that parse_vocab() cuts from a file, where a token's position
 * is its id. tokenize() then normalizes the whole text into a list of characters that carry their
 * original index, scans that list for word borders, and has word_pieces() cover the words with
 * tokens. Because the index travels with the character, dropping or expanding characters does not
 * shift later offsets. Nothing is written to the object after construction.
 */
#include "ner/model/wordpiece_tokenizer.h"

#include "ner/checkpoint/model_format_error.h"
#include "text/unicode_text.h"

#include <algorithm>

namespace orv::ner {
namespace {

// Tab, newline and carriage return are controls that the normalizer keeps as blanks.
bool is_kept_control(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r'; }

// The Unicode White_Space property (the set the fast tokenizer splits on).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The hub library classifies characters by Unicode 8.0's categories: a code point
// assigned later, or never, is neither dropped nor punctuation there, only a piece of
// its word (the word then comes out as the unknown token).
GeneralCategory library_category(char32_t c) {
  // Their category changed after 8.0 (Po then; So and Mn now). The comparison of every
  // code point with the library in the tests finds no other.
  if (c == 0x166D || c == 0x111C9) return GeneralCategory::kOtherPunctuation;
  return assigned_by_unicode_8(c) ? general_category(c) : GeneralCategory::kUnassigned;
}

// Control, format and private-use characters, the ones the library's cleaning drops
// (unassigned code points are kept).
bool is_dropped_other(char32_t c) {
  const GeneralCategory g = library_category(c);
  return g == GeneralCategory::kControl || g == GeneralCategory::kFormat || g == GeneralCategory::kPrivateUse;
}

bool is_punctuation(char32_t c) {
  // All four ASCII ranges count, including characters such as "$", "+" and "^" that Unicode files
  // under symbols, so the category test alone would leave them inside words.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) {
    return true;
  }
  return orv::is_punctuation(library_category(c));
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

}  // namespace

std::vector<std::string> parse_vocab(std::string_view text) {
  if (!is_valid_utf8(text)) throw ModelFormatError("vocab.txt is not valid UTF-8");
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] != '\n' && text[j] != '\r') ++j;
    tokens.emplace_back(text.substr(i, j - i));
    // Steps over the second half of "\r\n", which would otherwise add an empty token and shift
    // every later id. A blank line does keep its id: "a\r\n\nb\n" gives "a", "" and "b", with
    // nothing after the final newline.
    if (j < text.size() && text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ++j;
    i = j + 1;
  }
  if (tokens.empty()) throw ModelFormatError("vocab.txt is empty");
  return tokens;
}

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, TokenizerSettings settings)
    : vocab_(std::move(vocab)), settings_(std::move(settings)) {
  ids_.reserve(vocab_.size());
  for (std::size_t i = 0; i < vocab_.size(); ++i) {
    ids_[vocab_[i]] = static_cast<std::int32_t>(i);  // a repeated line: the last one wins
    max_token_bytes_ = std::max(max_token_bytes_, vocab_[i].size());
  }
  unk_id_ = lookup(settings_.unk_token);
  cls_id_ = lookup(settings_.cls_token);
  sep_id_ = lookup(settings_.sep_token);
  if (unk_id_ < 0 || cls_id_ < 0 || sep_id_ < 0) {
    throw ModelFormatError("vocab.txt lacks a special token");
  }
}

std::int32_t WordPieceTokenizer::lookup(std::string_view token) const {
  // The transparent hash and equality let a string_view be looked up without building a string.
  const auto it = ids_.find(token);
  return it == ids_.end() ? -1 : it->second;
}

void WordPieceTokenizer::normalize(std::string_view text, std::vector<NormChar>& out) const {
  out.clear();
  out.reserve(text.size());
  std::uint32_t index = 0;
  // The index advances in the loop header so that skipped characters are counted too: in "a", NUL,
  // "b" the "b" keeps index 2.
  for (std::size_t pos = 0; pos < text.size(); ++index) {
    char32_t c = next_code_point(text, pos);
    if (c == kInvalidCodePoint) c = 0xFFFD;
    // This runs before the blank mapping below, so a vertical tab, a control outside the three
    // kept ones, vanishes and joins its neighbours instead of separating them.
    if (c == 0 || c == 0xFFFD || (!is_kept_control(c) && is_dropped_other(c))) continue;
    if (is_kept_control(c) || is_white_space(c)) c = U' ';
    if (settings_.chinese_chars && is_cjk_ideograph(c)) {
      out.push_back({U' ', index});
      out.push_back({c, index});
      out.push_back({U' ', index});
    } else {
      out.push_back({c, index});
    }
  }

  // With both settings on, "İ" decomposes to "I" and U+0307, loses the mark and ends as "i". With
  // lower-casing alone, U+0307 stays in the word.
  if (settings_.strip_accents) strip_accents(out);
  if (settings_.lowercase) lower_case(out);
}

void WordPieceTokenizer::strip_accents(std::vector<NormChar>& chars) {
  std::vector<NormChar> stripped;
  stripped.reserve(chars.size());
  for (const NormChar& nc : chars) {
    // Nothing below U+00C0 decomposes canonically.
    if (nc.c < 0xC0) {
      if (library_category(nc.c) != GeneralCategory::kNonspacingMark) stripped.push_back(nc);
      continue;
    }
    for (const char32_t c : canonical_decomposition(nc.c)) {
      if (library_category(c) != GeneralCategory::kNonspacingMark) stripped.push_back({c, nc.orig});
    }
  }
  chars.swap(stripped);
}

void WordPieceTokenizer::lower_case(std::vector<NormChar>& chars) {
  std::vector<NormChar> lowered;
  lowered.reserve(chars.size());
  for (const NormChar& nc : chars) {
    if (nc.c < 0x80) {
      lowered.push_back({(nc.c >= U'A' && nc.c <= U'Z') ? nc.c + 32 : nc.c, nc.orig});
      continue;
    }
    // Full lower-case mapping of the single character (so "İ" gives "i" and U+0307).
    for (const char32_t c : to_lower_full(nc.c)) lowered.push_back({c, nc.orig});
  }
  chars.swap(lowered);
}

// Needs begin < end, as the first and last characters are read at once.
void WordPieceTokenizer::word_pieces(const std::vector<NormChar>& chars, std::size_t begin,
                                     std::size_t end, std::vector<Piece>& out) const {
  const std::size_t n = end - begin;
  const Piece whole_unknown{unk_id_, chars[begin].orig, chars[end - 1].orig + std::size_t{1}};
  if (n > kMaxWordChars) {
    out.push_back(whole_unknown);
    return;
  }
  std::string word;
  // Byte offset of every character border, so candidates never split a UTF-8 sequence: "añb" gives
  // 0, 1, 3, 4.
  std::vector<std::size_t> byte_at(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    append_utf8(word, chars[begin + i].c);
    byte_at[i + 1] = word.size();
  }

  // Marks where this word's pieces begin, so a failure removes them and keeps those of earlier
  // words.
  const std::size_t mark = out.size();
  std::string candidate;
  for (std::size_t start = 0; start < n;) {
    std::int32_t found = -1;
    std::size_t stop = n;
    // Shrinks from the right until a token matches. With "un" and "##able" in the vocabulary,
    // "unable" stops at 2, then matches the rest from there. An earlier choice is not revisited if
    // the remainder fails.
    for (; stop > start; --stop) {
      const std::size_t len = byte_at[stop] - byte_at[start];
      // The limit was measured with any "##" included, so for continuations it is loose but cannot
      // skip a real match.
      if (len > max_token_bytes_) continue;
      const std::string_view sub(word.data() + byte_at[start], len);
      if (start == 0) {
        found = lookup(sub);
      } else {
        candidate.assign("##");
        candidate.append(sub);
        found = lookup(candidate);
      }
      if (found >= 0) break;
    }
    if (found < 0) {
      out.resize(mark);
      out.push_back(whole_unknown);
      return;
    }
    // The range runs through the last character's original index, so characters dropped inside a
    // piece fall within its span.
    out.push_back({found, chars[begin + start].orig, chars[begin + stop - 1].orig + std::size_t{1}});
    start = stop;
  }
}

std::vector<Piece> WordPieceTokenizer::tokenize(std::string_view text) const {
  std::vector<NormChar> chars;
  normalize(text, chars);
  std::vector<Piece> pieces;
  std::size_t word_begin = 0;
  // The extra pass at i == size flushes a word that reaches the end of the text.
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    const bool at_end = i == chars.size();
    const bool space = !at_end && is_white_space(chars[i].c);
    const bool punct = !at_end && !space && is_punctuation(chars[i].c);
    if (at_end || space || punct) {
      // The check skips empty runs: in "Ali, geldi" the comma sets word_begin to 4, and the blank
      // at 4 then emits nothing.
      if (word_begin < i) word_pieces(chars, word_begin, i, pieces);
      if (punct) word_pieces(chars, i, i + 1, pieces);
      word_begin = i + 1;
    }
  }
  return pieces;
}

}  // namespace orv::ner
