/*
 * Turns the text of a model's two JSON files into plain settings structs, throwing
 * ModelFormatError as soon as a value is unusable. Both parsers first obtain a JSON object from
 * parse_object, then read it member by member through small typed helpers that hold the rules for
 * absent, null and mistyped values. The model configuration is checked for a supported
 * architecture before its sizes are read, and its label map becomes a dense vector indexed by
 * class id.
 */
#include "ner/model/bert_config.h"

#include "text/json_text.h"
#include "ner/checkpoint/model_format_error.h"

#include <charconv>
#include <cmath>

namespace orv::ner {
namespace {

// Bounds far above any BERT checkpoint; they keep products of sizes far from overflow
// before the weight shapes are checked against the file.
constexpr std::uint64_t kMaxDim = 1u << 20;
// The widest pair of limits, a 2^24 vocabulary times a 2^20 hidden size, gives 2^44, which fits
// easily in 64 bits.
constexpr std::uint64_t kMaxLayers = 1024;
constexpr std::uint64_t kMaxVocab = 1u << 24;
constexpr std::size_t kMaxLabels = 4096;

// Any parser exception becomes a ModelFormatError naming the file, so callers have one error type
// to handle. The object test lets the helpers below look up members without checking the root
// again.
Json parse_object(std::string_view text, const char* file) {
  Json j;
  try {
    j = parse_json(text);
  } catch (const std::exception&) {
    throw ModelFormatError(std::string(file) + " is not valid JSON");
  }
  if (!j.is_object()) throw ModelFormatError(std::string(file) + " is not an object");
  return j;
}

// An explicit null counts as absent: it throws when the member is required and otherwise yields
// the fallback, which is not compared with max. A present value must be an unsigned integer from 1
// to max, so -1 and "768" in quotes are both refused.
std::size_t size_member(const Json& j, const char* key, std::uint64_t max, bool required,
                        std::size_t fallback = 0) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) throw ModelFormatError(std::string("config.json lacks ") + key);
    return fallback;
  }
  if (!it->is_number_unsigned()) throw ModelFormatError(std::string("config.json: bad ") + key);
  const auto v = it->get<std::uint64_t>();
  if (v == 0 || v > max) throw ModelFormatError(std::string("config.json: ") + key + " out of range");
  return static_cast<std::size_t>(v);
}

std::string string_member(const Json& j, const char* key, const std::string& fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw ModelFormatError(std::string("config: bad ") + key);
  return it->get<std::string>();
}

bool bool_member(const Json& j, const char* key, bool fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw ModelFormatError(std::string("tokenizer_config.json: bad ") + key);
  return it->get<bool>();
}

// Special tokens appear either as plain text or as an added-token object {"content": ...}.
std::string token_member(const Json& j, const char* key, const std::string& fallback) {
  // The result comes from the string itself or from the object's "content" member, and v points
  // into j so nothing is copied before the return. An empty token is an error in either form, not
  // a request for the fallback.
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  const Json* v = &*it;
  if (v->is_object()) {
    const auto c = v->find("content");
    if (c == v->end()) throw ModelFormatError(std::string("tokenizer_config.json: bad ") + key);
    v = &*c;
  }
  if (!v->is_string() || v->get_ref<const std::string&>().empty()) {
    throw ModelFormatError(std::string("tokenizer_config.json: bad ") + key);
  }
  return v->get<std::string>();
}

}  // namespace

BertConfig parse_bert_config(std::string_view json_text) {
  const Json j = parse_object(json_text, "config.json");

  // Only a BERT encoder with a token-classification head is understood.
  const auto arch = j.find("architectures");
  // A non-null architectures member decides alone: without the expected name it fails even if
  // model_type is "bert". Only when it is absent or null does model_type count, and then it must
  // be present, since the empty fallback does not match.
  if (arch != j.end() && !arch->is_null()) {
    bool found = false;
    if (arch->is_array()) {
      for (const auto& a : *arch) found = found || (a.is_string() && a.get<std::string>() == "BertForTokenClassification");
    }
    if (!found) throw ModelFormatError("config.json: not a BertForTokenClassification model");
  } else if (string_member(j, "model_type", "") != "bert") {
    throw ModelFormatError("config.json: not a BERT model");
  }
  // Absent members pass these two tests because each fallback equals the one supported value.
  if (string_member(j, "hidden_act", "gelu") != "gelu") {
    throw ModelFormatError("config.json: unsupported hidden_act");
  }
  if (string_member(j, "position_embedding_type", "absolute") != "absolute") {
    throw ModelFormatError("config.json: unsupported position_embedding_type");
  }

  BertConfig c;
  c.vocab_size = size_member(j, "vocab_size", kMaxVocab, true);
  c.hidden_size = size_member(j, "hidden_size", kMaxDim, true);
  c.num_layers = size_member(j, "num_hidden_layers", kMaxLayers, true);
  c.num_heads = size_member(j, "num_attention_heads", kMaxDim, true);
  c.intermediate_size = size_member(j, "intermediate_size", kMaxDim, true);
  c.max_positions = size_member(j, "max_position_embeddings", kMaxDim, true);
  c.type_vocab_size = size_member(j, "type_vocab_size", kMaxDim, false, 2);
  // size_member has already refused zero heads, so the remainder is defined. A hidden size of 768
  // splits over 12 heads into 64 each, while 10 heads would leave 8 over and fail.
  if (c.hidden_size % c.num_heads != 0) {
    throw ModelFormatError("config.json: hidden_size is not a multiple of num_attention_heads");
  }
  if (c.max_positions < 3) throw ModelFormatError("config.json: max_position_embeddings too small");

  const auto eps = j.find("layer_norm_eps");
  // Without a value the struct's default epsilon stays. The range is tested as a double, before
  // narrowing to float.
  if (eps != j.end() && !eps->is_null()) {
    if (!eps->is_number()) throw ModelFormatError("config.json: bad layer_norm_eps");
    const double e = eps->get<double>();
    if (!std::isfinite(e) || e <= 0 || e >= 1) throw ModelFormatError("config.json: layer_norm_eps out of range");
    c.layer_norm_eps = static_cast<float>(e);
  }

  const auto id2label = j.find("id2label");
  if (id2label == j.end() || !id2label->is_object() || id2label->empty() ||
      id2label->size() > kMaxLabels) {
    throw ModelFormatError("config.json: bad id2label");
  }
  // The vector is sized by the number of entries, so ids can be stored in whatever order the
  // object yields them.
  c.labels.assign(id2label->size(), std::string());
  std::vector<bool> seen(id2label->size(), false);
  for (const auto& [key, value] : id2label->items()) {
    std::size_t id = 0;
    const auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // With n entries, each needing an unused id below n, passing every entry means that every slot
    // is filled. Keys "0" and "2" fail because 2 is not below the size 2. The end-pointer test
    // refuses trailing text such as "1x", and seen catches two spellings of one id, such as "1"
    // and "01".
    if (ec != std::errc() || ptr != key.data() + key.size() || key.empty() || id >= seen.size() ||
        seen[id] || !value.is_string()) {
      throw ModelFormatError("config.json: id2label keys must be 0..n-1");
    }
    seen[id] = true;
    c.labels[id] = value.get<std::string>();
  }
  return c;
}

TokenizerSettings parse_tokenizer_config(std::string_view json_text) {
  const Json j = parse_object(json_text, "tokenizer_config.json");
  TokenizerSettings s;
  // This must be read first because the result is the next member's fallback: do_lower_case false
  // with strip_accents null keeps accents, while an explicit strip_accents true still removes
  // them.
  s.lowercase = bool_member(j, "do_lower_case", true);
  // Unset strip_accents follows the case setting, as the BERT normalizer does.
  s.strip_accents = bool_member(j, "strip_accents", s.lowercase);
  s.chinese_chars = bool_member(j, "tokenize_chinese_chars", true);
  s.unk_token = token_member(j, "unk_token", "[UNK]");
  s.cls_token = token_member(j, "cls_token", "[CLS]");
  s.sep_token = token_member(j, "sep_token", "[SEP]");
  return s;
}

}  // namespace orv::ner
