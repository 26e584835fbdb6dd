// A BERT token-classification model behind the NerComponent interface: tokenizer,
// encoder and "simple" aggregation, with long texts run in overlapping windows.
//
// load() reads a model folder (config.json, tokenizer_config.json, vocab.txt,
// model.safetensors, else pytorch_model.bin), validates every file against the others
// (sizes, shapes, dtypes, special tokens) and throws ModelFormatError on the first
// problem. A PyTorch checkpoint's storages may add up to no more than the config's
// shapes need (with some room), and `stop` is asked between tensors (LoadStopped when it
// says so). The weights the model reads after load are copied out of the file (F16 and
// BF16 widened to F32) and the file is unmapped before load() returns, so that nothing
// done to it later can reach a running model; the linear layers are read in place only
// to be packed by the encoder (bert_encoder.h), one tensor at a time, each one's pages
// given back as soon as it is packed, and tables are copied a slice at a time: the load
// holds little more than what the model keeps.
// `precision` chooses their arithmetic (ORV_NER_PRECISION unless given); a reduced one's
// guard is calibrated at load on a few built-in Turkish texts.
//
// A loaded model is immutable: run() may be called from several threads at once.
#pragma once

#include "ner_api/ner_provider.h"
#include "ner/checkpoint/load_limits.h"
#include "ner/model/bert_config.h"
#include "ner/model/bert_encoder.h"
#include "ner/model/wordpiece_tokenizer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::ner {

// run() on a window whose FP32 logits hold a NaN or an infinity: the model failed on
// that text (it is not a text without names).
struct NonFiniteLogits : std::runtime_error {
  NonFiniteLogits() : std::runtime_error("non-finite logits") {}
};

// A model that loads but cannot serve, and why.
enum class Unfitness {
  kMissingKinds,  // its labels do not name persons, organisations and places
  kNoEntities,    // it finds no entity at all in texts full of them
  kNotFinite,     // its logits on those texts are not finite
};
struct ModelUnfit : std::runtime_error {
  explicit ModelUnfit(Unfitness k) : std::runtime_error("model cannot serve"), kind(k) {}
  Unfitness kind;
};

class BertNerModel final : public NerComponent {
 public:
  static std::unique_ptr<BertNerModel> load(const std::filesystem::path& dir,
                                            Precision precision = Precision::kAuto,
                                            StopCheck stop = {}, bool guarded = true);

  // Assembles a model from parts; `weight_owner` keeps the encoder's weights alive.
  BertNerModel(WordPieceTokenizer tokenizer, BertEncoder encoder, std::vector<std::string> labels,
               std::shared_ptr<const void> weight_owner);

  std::vector<NerRecord> run(const std::string& text) const override;
  // Every text in windows of its own, exactly as run() takes it alone.
  std::optional<std::vector<std::vector<NerRecord>>> run_each(std::span<const std::string_view> texts) const override;
  // The precision in use and how many windows ran again in FP32.
  std::optional<NerPrecisionStats> precision_stats() const override;

  // Runs the built-in calibration texts through the guard (load() does it).
  void calibrate() const;

  // Throws ModelUnfit unless the labels name all three kinds (after a B-, I-, E-, S-,
  // L- or U- prefix; PER, PERSON, ORG, ORGANIZATION, ORGANISATION, LOC, LOCATION) and
  // run() finds at least one entity of them, on finite logits, in `texts` (the built-in
  // calibration texts, which hold obvious names of every kind, when empty).
  void check_serves(const std::vector<std::string>& texts = {}) const;

  // Logits of one encoded sequence ([CLS] pieces [SEP]), row-major [ids.size(), labels].
  std::vector<float> logits(const std::vector<std::int32_t>& ids) const;

  const WordPieceTokenizer& tokenizer() const { return tokenizer_; }
  const BertEncoder& encoder() const { return encoder_; }
  const std::vector<std::string>& labels() const { return labels_; }
  Precision precision() const { return encoder_.precision(); }

  // Pieces per window (positions minus [CLS] and [SEP], at most 510) and the overlap
  // between neighbouring windows.
  std::size_t window_pieces() const { return window_; }
  std::size_t window_overlap() const { return overlap_; }

  // A window with less arithmetic than this (about a tenth of a millisecond on one core)
  // runs its loops on the calling thread alone.
  static constexpr double kSerialWindowFlops = 4e6;
  // run_each's texts of one window go to the encoder this many windows' worth at a time:
  // enough that the guard's FP32 re-runs of a few of them share passes too, little
  // enough that their pieces and logits stay small.
  static constexpr std::size_t kBatchWindows = 16;

 private:
  struct Buffers;
  std::vector<NerRecord> records_of(std::string_view text, Buffers& b) const;
  // The records of the texts waiting in `b`, from packed passes.
  void run_waiting(Buffers& b) const;
  // Records of pieces [begin, end) from their rows of logits (the row after [CLS] first);
  // b.byte_at holds the text's code points' bytes.
  std::vector<NerRecord> window_records(std::string_view text, const std::vector<Piece>& pieces, std::size_t begin,
                                        std::size_t end, const float* rows, Buffers& b) const;

  WordPieceTokenizer tokenizer_;
  BertEncoder encoder_;
  std::vector<std::string> labels_;
  std::shared_ptr<const void> weight_owner_;
  std::size_t window_ = 0;
  std::size_t overlap_ = 0;
};

}  // namespace orv::ner
