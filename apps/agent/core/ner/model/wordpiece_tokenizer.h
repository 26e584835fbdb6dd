// BERT tokenization as the model's fast tokenizer does it, with offsets:
//   normalize  drop NUL, U+FFFD and control, format and private-use characters (tab,
//              newline and carriage return excepted), white space to a blank, blanks
//              around CJK ideographs, then accent stripping and lower-casing where
//              configured;
//   split      on white space, and every punctuation character becomes its own word;
//   WordPiece  greedy longest match with "##" continuations; a word over 100 code
//              points, or one that cannot be covered, becomes the unknown token.
// Characters are classified (dropped, punctuation, nonspacing mark) by Unicode 8.0's
// categories, as the model hub's tokenizer library does: a code point assigned later or
// not at all stays in its word.
// Offsets are code-point positions in the original text, so a piece maps back to the
// exact characters it came from even when normalization removed or expanded some.
// Immutable after construction; tokenize() is safe from several threads at once.
#pragma once

#include "ner/model/bert_config.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orv::ner {

struct Piece {
  std::int32_t id;
  std::size_t start;  // first code point in the original text
  std::size_t end;    // one past the last code point
};

// Lines of vocab.txt; line i is the token with id i. Lines end at "\n", "\r\n" or "\r".
// Throws ModelFormatError on invalid UTF-8 or an empty vocabulary.
std::vector<std::string> parse_vocab(std::string_view text);

class WordPieceTokenizer {
 public:
  static constexpr std::size_t kMaxWordChars = 100;

  // Throws ModelFormatError when a special token of `settings` is not in `vocab`.
  WordPieceTokenizer(std::vector<std::string> vocab, TokenizerSettings settings);

  // The pieces of `text`, without [CLS] and [SEP]. Invalid UTF-8 bytes count as one
  // code point each and are dropped like U+FFFD.
  std::vector<Piece> tokenize(std::string_view text) const;

  std::int32_t unk_id() const { return unk_id_; }
  std::int32_t cls_id() const { return cls_id_; }
  std::int32_t sep_id() const { return sep_id_; }
  std::size_t vocab_size() const { return vocab_.size(); }
  const std::string& token(std::int32_t id) const { return vocab_.at(static_cast<std::size_t>(id)); }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct NormChar {
    char32_t c;
    std::uint32_t orig;  // code-point index in the original text
  };

  std::int32_t lookup(std::string_view token) const;
  void normalize(std::string_view text, std::vector<NormChar>& out) const;
  static void strip_accents(std::vector<NormChar>& chars);
  static void lower_case(std::vector<NormChar>& chars);
  void word_pieces(const std::vector<NormChar>& chars, std::size_t begin, std::size_t end,
                   std::vector<Piece>& out) const;

  std::vector<std::string> vocab_;
  std::unordered_map<std::string, std::int32_t, StringHash, std::equal_to<>> ids_;
  TokenizerSettings settings_;
  std::size_t max_token_bytes_ = 0;
  std::int32_t unk_id_ = -1, cls_id_ = -1, sep_id_ = -1;
};

}  // namespace orv::ner
