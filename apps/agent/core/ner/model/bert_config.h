// The two JSON files of a BERT token-classification model folder that the recognizer
// needs besides vocab.txt and the weights: config.json (architecture and sizes, label
// names, LayerNorm epsilon) and tokenizer_config.json (case and accent handling, the
// special tokens). Parsers throw ModelFormatError on anything missing or out of range.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv::ner {

struct BertConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_layers = 0;
  std::size_t num_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_positions = 0;
  std::size_t type_vocab_size = 0;
  float layer_norm_eps = 1e-12f;
  std::vector<std::string> labels;  // id2label, index = class id
};

struct TokenizerSettings {
  bool lowercase = true;       // do_lower_case
  bool strip_accents = true;   // strip_accents, or do_lower_case when unset
  bool chinese_chars = true;   // tokenize_chinese_chars
  std::string unk_token = "[UNK]";
  std::string cls_token = "[CLS]";
  std::string sep_token = "[SEP]";
};

BertConfig parse_bert_config(std::string_view json_text);
TokenizerSettings parse_tokenizer_config(std::string_view json_text);

}  // namespace orv::ner
