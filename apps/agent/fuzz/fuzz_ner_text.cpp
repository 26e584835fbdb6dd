// The recognizer's text side: the WordPiece tokenizer, which sees every text the agent
// masks once a model is installed, and the readers of the model folder's text files
// (vocab.txt, config.json, tokenizer_config.json).
//
// Input: one selector byte, then the text or file content. Tokenizer pieces must carry
// valid ids and code-point spans inside the text, in order.
#include "fuzz_support.h"
#include "ner/model/bert_config.h"
#include "ner/checkpoint/model_format_error.h"
#include "ner/model/wordpiece_tokenizer.h"
#include "text/unicode_text.h"

using namespace orv::ner;

namespace {

std::vector<std::string> small_vocab() {
  std::vector<std::string> v = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  for (const char* w : {"ahmet", "Ahmet", "yılmaz", "Yılmaz", "ankara", "Ankara", "'", "da", "##da",
                        "##'", "in", "##in", "istanbul", "İstanbul", "##lar", "##ler", "ç", "ğ",
                        "ı", "i", "ö", "ş", "ü", "Ç", "Ğ", "İ", "Ö", "Ş", "Ü", "##ı", "##i", "0",
                        "1", "##0", "##1", ".", ",", "!", "?", "-", "(", ")", "a", "e", "##a",
                        "##e", "##ş", "##ğ", "中", "##\u0307", "is", "cag"}) {
    v.emplace_back(w);
  }
  return v;
}

const WordPieceTokenizer& tokenizer(bool cased) {
  static const WordPieceTokenizer cased_tok = [] {
    TokenizerSettings s;
    s.lowercase = false;
    s.strip_accents = false;
    return WordPieceTokenizer(small_vocab(), s);
  }();
  static const WordPieceTokenizer uncased_tok(small_vocab(), TokenizerSettings{});
  return cased ? cased_tok : uncased_tok;
}

void check_pieces(const WordPieceTokenizer& tok, std::string_view text) {
  const std::vector<Piece> pieces = tok.tokenize(text);
  const std::size_t n = orv::count_code_points(text);
  std::size_t last_start = 0;
  for (const Piece& p : pieces) {
    FUZZ_CHECK(p.id >= 0 && static_cast<std::size_t>(p.id) < tok.vocab_size());
    FUZZ_CHECK(p.start < p.end && p.end <= n);
    FUZZ_CHECK(p.start >= last_start);
    last_start = p.start;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const std::string_view rest = orv::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      check_pieces(tokenizer(true), rest);
      break;
    case 1:
      check_pieces(tokenizer(false), rest);
      break;
    case 2:
      try {
        const WordPieceTokenizer tok(parse_vocab(rest), TokenizerSettings{});
        check_pieces(tok, "Ahmet Yılmaz'ın İstanbul'daki evi, ÇAĞ-2024 [X] ##ab");
      } catch (const ModelFormatError&) {
      }
      break;
    case 3:
      try {
        const BertConfig c = parse_bert_config(rest);
        FUZZ_CHECK(!c.labels.empty());
      } catch (const ModelFormatError&) {
      }
      break;
    default:
      try {
        (void)parse_tokenizer_config(rest);
      } catch (const ModelFormatError&) {
      }
      break;
  }
  return 0;
}
