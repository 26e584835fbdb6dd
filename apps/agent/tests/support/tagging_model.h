// A BERT token-classification model folder whose labels are known in advance: each word
// of its small vocabulary carries one label wherever it stands, every other word is
// [UNK] and "O". The encoder's layers are zero (each is the identity after its
// LayerNorm), a word's embedding is the unit vector of its label, and the classifier
// reads label c from dimension c; so the labels are the table's, with wide margins, in
// every precision.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orv::testing {

struct TaggingModel {
  std::vector<std::string> labels{"O", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"};
  // Vocabulary words and the index of their label.
  std::vector<std::pair<std::string, std::size_t>> words;
  bool lowercase = false;    // an uncased model (its words are given in lower case)
  bool equal_logits = false;  // a classifier of zeros: every label as likely as the next
  std::string nan_word;      // a word whose embedding is NaN

  void write(const std::filesystem::path& dir) const {
    constexpr std::size_t kHidden = 8, kPositions = 64;
    std::filesystem::create_directories(dir);
    std::vector<std::string> vocab{"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    std::vector<std::size_t> label_of(vocab.size(), 0);
    for (const auto& [w, l] : words) {
      vocab.push_back(w);
      label_of.push_back(l);
    }
    if (!nan_word.empty()) {
      vocab.push_back(nan_word);
      label_of.push_back(0);
    }
    const std::size_t V = vocab.size(), H = kHidden, C = labels.size();

    nlohmann::ordered_json id2label = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < C; ++i) id2label[std::to_string(i)] = labels[i];
    const nlohmann::ordered_json config = {
        {"architectures", {"BertForTokenClassification"}}, {"model_type", "bert"}, {"hidden_act", "gelu"},
        {"hidden_size", H}, {"intermediate_size", H}, {"num_hidden_layers", 1}, {"num_attention_heads", 2},
        {"max_position_embeddings", kPositions}, {"type_vocab_size", 2}, {"vocab_size", V},
        {"layer_norm_eps", 1e-12}, {"id2label", id2label}};
    put(dir / "config.json", config.dump(2));
    put(dir / "tokenizer_config.json",
        nlohmann::ordered_json({{"do_lower_case", lowercase}, {"strip_accents", false}}).dump());
    std::string vocab_text;
    for (const std::string& w : vocab) vocab_text += w + "\n";
    put(dir / "vocab.txt", vocab_text);

    std::vector<std::pair<std::string, std::pair<std::vector<std::uint64_t>, std::vector<float>>>> tensors;
    const auto add = [&](const std::string& name, std::vector<std::uint64_t> shape, std::vector<float> data) {
      tensors.push_back({name, {std::move(shape), std::move(data)}});
    };
    const auto zeros = [](std::size_t n) { return std::vector<float>(n, 0.0f); };
    const auto ones = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
    std::vector<float> embeddings(V * H, 0.0f);
    for (std::size_t v = 0; v < V; ++v) embeddings[v * H + label_of[v]] = 1.0f;
    if (!nan_word.empty()) {
      for (std::size_t i = 0; i < H; ++i) embeddings[(V - 1) * H + i] = std::numeric_limits<float>::quiet_NaN();
    }
    add("bert.embeddings.word_embeddings.weight", {V, H}, embeddings);
    add("bert.embeddings.position_embeddings.weight", {kPositions, H}, zeros(kPositions * H));
    add("bert.embeddings.token_type_embeddings.weight", {2, H}, zeros(2 * H));
    add("bert.embeddings.LayerNorm.weight", {H}, ones(H));
    add("bert.embeddings.LayerNorm.bias", {H}, zeros(H));
    const std::string p = "bert.encoder.layer.0.";
    for (const char* linear : {"attention.self.query", "attention.self.key", "attention.self.value",
                               "attention.output.dense", "intermediate.dense", "output.dense"}) {
      add(p + linear + ".weight", {H, H}, zeros(H * H));
      add(p + linear + ".bias", {H}, zeros(H));
    }
    for (const char* norm : {"attention.output.LayerNorm", "output.LayerNorm"}) {
      add(p + norm + ".weight", {H}, ones(H));
      add(p + norm + ".bias", {H}, zeros(H));
    }
    std::vector<float> classifier(C * H, 0.0f);
    if (!equal_logits) {
      for (std::size_t c = 0; c < C; ++c) classifier[c * H + c] = 1.0f;
    }
    add("classifier.weight", {C, H}, classifier);
    add("classifier.bias", {C}, zeros(C));

    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    std::string data;
    for (const auto& [name, t] : tensors) {
      const std::size_t begin = data.size();
      data.append(reinterpret_cast<const char*>(t.second.data()), t.second.size() * sizeof(float));
      header[name] = {{"dtype", "F32"}, {"shape", t.first}, {"data_offsets", {begin, data.size()}}};
    }
    std::string h = header.dump();
    h.append((8 - h.size() % 8) % 8, ' ');
    std::string file(8, '\0');
    const std::uint64_t n = h.size();
    std::memcpy(file.data(), &n, 8);
    put(dir / "model.safetensors", file + h + data);
  }

 private:
  static void put(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

}  // namespace orv::testing
