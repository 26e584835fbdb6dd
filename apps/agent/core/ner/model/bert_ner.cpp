#include "ner/model/bert_ner.h"

#include "ner/model/entity_grouping.h"
#include "ner/checkpoint/model_format_error.h"
#include "ner/checkpoint/weight_formats.h"
#include "ner/kernels/work_pool.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace orv::ner {
namespace {

namespace fs = std::filesystem;

// WeightReader::get takes the file's bytes as floats and 16-bit values without swapping them, so
// another byte order would load wrong numbers.
static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");

constexpr std::size_t kMaxWindowPositions = 512;  // the tokenizer's model_max_length
// Counted in pieces. With 510 pieces a window the step is 382, so windows begin at 0, 382, 764 and
// so on; the constructor shrinks the overlap for models with short windows.
constexpr std::size_t kWindowOverlap = 128;

// The texts on which a reduced precision's guard learns, at load, how far its logits lie
// from FP32's for this model on this CPU: about two windows of the kind of Turkish a
// lawyer's texts hold, names, institutions and places among them.
constexpr const char* kCalibrationTexts[] = {
    "Davacı Ayşe Yılmaz vekili Av. Mehmet Demir tarafından İstanbul Anadolu 4. Asliye Ticaret Mahkemesi'ne "
    "sunulan dilekçede, davalı Kuzey Lojistik Anonim Şirketi ile 12 Mart 2021 tarihinde Kadıköy'de imzalanan "
    "taşıma sözleşmesinin feshi ve uğranılan zararın yasal faiziyle birlikte tahsili talep edilmiştir. Davalı "
    "şirket adına cevap veren Av. Zeynep Kaya, teslimatın Ankara'daki depoda eksiksiz yapıldığını, gecikmenin "
    "Gürbulak sınır kapısındaki yoğunluktan kaynaklandığını ve sorumluluklarının bulunmadığını ileri sürmüştür. "
    "Bilirkişi Prof. Dr. Hasan Öztürk raporunda, Marmara Sigorta ile yapılan poliçenin hasarı kapsadığını "
    "belirtmiştir.",
    "Sayın Hakim, müvekkilim Fatma Şahin 2019 yılından bu yana İzmir Büyükşehir Belediyesi bünyesinde mühendis "
    "olarak çalışmaktadır. İş akdinin haklı bir neden olmaksızın feshedildiği, kıdem ve ihbar tazminatlarının "
    "ödenmediği Karşıyaka İş Mahkemesi'nin 2022/415 esas sayılı dosyasında tanık Ali Çelik'in beyanıyla da "
    "sabittir. Sosyal Güvenlik Kurumu kayıtları, Türkiye İş Kurumu yazısı ve Ziraat Bankası hesap dökümleri "
    "dosyaya sunulmuştur. Müvekkilin Bornova'daki konutuna yapılan tebligatın usulsüz olduğu, Yargıtay 9. "
    "Hukuk Dairesi'nin yerleşik içtihatlarıyla da açıktır.",
    "Toplantıya Koç Holding'den Emre Arslan, Boğaziçi Üniversitesi'nden Doç. Dr. Elif Aydın ve Bursa Ticaret ve "
    "Sanayi Odası temsilcisi Murat Kılıç katılmıştır. Gündemde Gaziantep ve Trabzon'da açılacak şubelerin "
    "kira sözleşmeleri, Rekabet Kurumu'na yapılacak bildirim ve Avrupa Birliği mevzuatına uyum konuları yer "
    "almıştır. Antalya'daki tesisin devri için Vakıflar Genel Müdürlüğü ile görüşmeler sürmekte olup Selin "
    "Koç'un hazırladığı taslak Hukuk Müşavirliği tarafından incelenecektir. Bir sonraki toplantı Eskişehir'de, "
    "Odunpazarı Kaymakamlığı'nın salonunda yapılacaktır.",
    "Şikâyetçi Burak Güneş, 5 Ocak 2023 günü Beşiktaş'taki işyerine gelen Kemal Yurt'un kendisini tehdit "
    "ettiğini, olayın Beşiktaş Emniyet Müdürlüğü'ne bildirildiğini ve güvenlik kamerası kayıtlarının Türk "
    "Telekom aracılığıyla saklandığını beyan etmiştir. İstanbul Cumhuriyet Başsavcılığı soruşturma sonunda "
    "kamu davası açmış, dosya İstanbul 22. Asliye Ceza Mahkemesi'ne gönderilmiştir. Sanık müdafii Av. Deniz "
    "Aksoy, müvekkilinin o gün Konya'da, Selçuk Üniversitesi'ndeki bir konferansta bulunduğunu ileri sürmüştür.",
};

// The size is checked against `limit` before the buffer is allocated, and a file that shrinks
// before the read ends in the last throw. An empty file gives an empty string, which is left to
// the parser to judge.
std::string read_small_file(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw ModelFormatError("missing " + path.filename().string());
  const auto size = fs::file_size(path, ec);
  if (ec || size > limit) throw ModelFormatError("unreadable or oversized " + path.filename().string());
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    throw ModelFormatError("cannot read " + path.filename().string());
  }
  return text;
}

// Widens an IEEE half (1 sign, 5 exponent, 10 mantissa bits) without loss. 0xC000 has exponent 16
// and mantissa 0: the exponent becomes 128 and the result is -2.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  const std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);  // inf, NaN
  } else if (exp != 0) {
    // 112 is the difference of the exponent biases, 127 - 15; 0x3C00 has exponent 15, which
    // becomes 127, so the result is 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    // Keeps the sign of a negative zero.
    bits = sign;
  } else {
    // Subnormal half: value = mant * 2^-24, exact in float.
    const float v = std::ldexp(static_cast<float>(mant), -24);
    return sign != 0 ? -v : v;
  }
  return std::bit_cast<float>(bits);
}

// The bytes of F32 weights of the shapes `cfg` gives, with room for what a checkpoint
// may carry beside them (a pooler, buffers, another head): the most its storages may add
// up to. The config's own bounds keep this far from overflowing.
std::uint64_t weight_bytes_allowed(const BertConfig& cfg) {
  // All in 64 bits, so that the products are not cut to a narrower type on the way.
  const std::uint64_t V = cfg.vocab_size, P = cfg.max_positions, T = cfg.type_vocab_size, H = cfg.hidden_size,
                      I = cfg.intermediate_size, L = cfg.num_layers, C = cfg.labels.size();
  const std::uint64_t layer = 4 * (H * H + H) + 2 * (I * H) + I + H + 4 * H;
  // The 2 beside the embedding tables is the embedding LayerNorm's weight and bias, H floats each.
  const std::uint64_t floats = (V + P + T + 2) * H + L * layer + C * H + C;
  const std::uint64_t need = 4 * floats;
  // A quarter on top scales with the model; the fixed 1 MiB leaves room where a tiny model's
  // quarter would be next to nothing.
  return need + need / 4 + (1u << 20);
}

// The preferred weight file the folder holds.
std::unique_ptr<TensorSource> open_weights(const fs::path& dir, const LoadLimits& limits) {
  if (const WeightFormat* format = weights_in(dir)) return format->open(dir / format->file_name, limits);
  std::string names;
  for (const WeightFormat& f : weight_formats()) names += (names.empty() ? "" : " and ") + std::string(f.file_name);
  throw ModelFormatError("missing " + names);
}

// Where a tensor may be used from: any weight that is read after load lives in owned
// memory, so that nothing done to the file afterwards (truncation above all, which
// would fault a mapped read) reaches the model. Only the linear layers, which the
// encoder packs into its own copies, are read in place.
enum class Placement { kOwned, kInPlace };

struct LoadedWeights {
  LoadedWeights(const fs::path& dir, const LoadLimits& limits) : source(open_weights(dir, limits)) {}
  // Tensors read in place point into this source, so their pointers dangle once it is reset.
  std::unique_ptr<TensorSource> source;  // released once the model is built
  // Growing the outer vector moves the inner ones but not their heap buffers, so pointers that
  // get() handed out stay valid.
  std::vector<std::vector<float>> widened;  // owned copies, as F32

  // Gives back the memory of `n` floats at `p` that nothing will read again: a widened
  // copy is freed; pages of the file that lie wholly inside are dropped from memory
  // (they would be read back from the file if ever touched).
  void drop(const float* p, std::size_t n) {
    // Copies are found by their first element, so `p` must be exactly the pointer that get()
    // returned. Swapping with an empty vector frees the buffer, which clear() would keep; the
    // emptied entry stays in the list.
    for (auto& v : widened) {
      if (v.data() == p) {
        std::vector<float>().swap(v);
        return;
      }
    }
    // Not one of the copies, so the tensor was read in place.
    drop_pages(p, n * sizeof(float));
  }

  // For pointers into a file mapping only: on Linux, private anonymous memory dropped this way
  // would read back as zeros.
  static void drop_pages(const void* p, std::size_t bytes) {
#if defined(__unix__) || defined(__APPLE__)
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down, because the pages at the edges may also hold
    // neighbouring tensors. With 4096-byte pages, 10000 bytes at address 5000 give 8192 to 12288,
    // a single page.
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
    // A range that covers no whole page has end <= begin and is left alone. The result is ignored:
    // if the call fails, the pages merely stay in memory.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
    (void)p;
    (void)bytes;
#endif
  }
};

class WeightReader {
 public:
  WeightReader(LoadedWeights& w, const LoadLimits& limits) : w_(w), limits_(limits) {}

  // The tensor `name` (or, for LayerNorm parameters, its older gamma/beta name) with
  // exactly `shape`, as F32 in memory that lives as long as the weights.
  const float* get(const std::string& name, std::initializer_list<std::uint64_t> shape,
                   Placement placement = Placement::kOwned) {
    limits_.check_stop();
    const TensorSource& tensors = *w_.source;
    const TensorView* t = tensors.find(name);
    if (t == nullptr) t = tensors.find(legacy_name(name));
    if (t == nullptr) throw ModelFormatError("weights lack " + name);
    if (!std::equal(t->shape.begin(), t->shape.end(), shape.begin(), shape.end())) {
      throw ModelFormatError("weights: wrong shape for " + name);
    }
    const std::size_t n = static_cast<std::size_t>(t->element_count);
    if (t->dtype != Dtype::kF32 && t->dtype != Dtype::kF16 && t->dtype != Dtype::kBF16) {
      throw ModelFormatError("weights: unsupported dtype for " + name);
    }
    if (t->dtype == Dtype::kF32 && placement == Placement::kInPlace &&
        reinterpret_cast<std::uintptr_t>(t->data) % alignof(float) == 0) {
      return reinterpret_cast<const float*>(t->data);
    }
    // Copied (F16 and BF16 widened) a slice at a time, each slice's pages of the file given
    // back once read: they would only stand beside the copy until the unmapping, and a
    // large table (the word embeddings) would pass through twice its size.
    auto& out = w_.widened.emplace_back(n);
    const std::size_t size = dtype_size(t->dtype);
    constexpr std::size_t kSlice = std::size_t{4} << 20;  // elements
    for (std::size_t i0 = 0; i0 < n; i0 += kSlice) {
      const std::size_t i1 = std::min(n, i0 + kSlice);
      const std::byte* src = t->data + i0 * size;
      if (t->dtype == Dtype::kF32) {
        std::memcpy(out.data() + i0, src, (i1 - i0) * sizeof(float));
      } else {
        const bool bf16 = t->dtype == Dtype::kBF16;
        for (std::size_t i = i0; i < i1; ++i) {
          std::uint16_t v;
          std::memcpy(&v, t->data + 2 * i, 2);
          out[i] = bf16 ? std::bit_cast<float>(static_cast<std::uint32_t>(v) << 16) : half_to_float(v);
        }
      }
      LoadedWeights::drop_pages(src, (i1 - i0) * size);
    }
    return out.data();
  }

 private:
  // The cut keeps the dot: "LayerNorm.weight" becomes "LayerNorm.gamma" and "LayerNorm.bias"
  // becomes "LayerNorm.beta". Other names come back unchanged, so the second lookup just misses
  // again.
  static std::string legacy_name(const std::string& name) {
    if (name.find("LayerNorm.") == std::string::npos) return name;
    if (name.ends_with(".weight")) return name.substr(0, name.size() - 6) + "gamma";
    if (name.ends_with(".bias")) return name.substr(0, name.size() - 4) + "beta";
    return name;
  }

  LoadedWeights& w_;
  const LoadLimits& limits_;
};

// The linear layers handed to the encoder one at a time: read in place (or widened) when
// asked for, their memory given back as soon as they are packed.
class StreamedLinears final : public LinearWeightSource {
 public:
  StreamedLinears(LoadedWeights& w, WeightReader& r, const BertConfig& cfg) : w_(w), r_(r), cfg_(cfg) {}

  const float* acquire(std::size_t layer, LinearPart part) override {
    const std::uint64_t H = cfg_.hidden_size, I = cfg_.intermediate_size;
    const std::string p = "bert.encoder.layer." + std::to_string(layer) + ".";
    switch (part) {
      case LinearPart::kQuery: return take(p + "attention.self.query.weight", H, H);
      case LinearPart::kKey: return take(p + "attention.self.key.weight", H, H);
      case LinearPart::kValue: return take(p + "attention.self.value.weight", H, H);
      case LinearPart::kAttentionOutput: return take(p + "attention.output.dense.weight", H, H);
      case LinearPart::kIntermediate: return take(p + "intermediate.dense.weight", I, H);
      case LinearPart::kOutput: return take(p + "output.dense.weight", H, I);
    }
    throw ModelFormatError("weights: unknown linear layer");
  }

  void release(std::size_t, LinearPart) override {
    w_.drop(current_, floats_);
    current_ = nullptr;
  }

 private:
  const float* take(const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    floats_ = static_cast<std::size_t>(rows * cols);
    current_ = r_.get(name, {rows, cols}, Placement::kInPlace);
    return current_;
  }

  LoadedWeights& w_;
  WeightReader& r_;
  const BertConfig& cfg_;
  const float* current_ = nullptr;
  std::size_t floats_ = 0;
};

}  // namespace

std::unique_ptr<BertNerModel> BertNerModel::load(const fs::path& dir, Precision precision, StopCheck stop, bool guarded) {
  const BertConfig cfg = parse_bert_config(read_small_file(dir / "config.json", 1u << 20));
  TokenizerSettings settings = parse_tokenizer_config(read_small_file(dir / "tokenizer_config.json", 1u << 20));
  std::vector<std::string> vocab = parse_vocab(read_small_file(dir / "vocab.txt", 64u << 20));
  if (vocab.size() > cfg.vocab_size) throw ModelFormatError("vocab.txt is larger than vocab_size");
  WordPieceTokenizer tokenizer(std::move(vocab), std::move(settings));

  LoadLimits limits;
  limits.max_storage_bytes = weight_bytes_allowed(cfg);
  limits.stop = std::move(stop);
  auto weights = std::make_shared<LoadedWeights>(dir, limits);
  WeightReader r(*weights, limits);

  const std::uint64_t H = cfg.hidden_size, I = cfg.intermediate_size, C = cfg.labels.size();
  EncoderWeights w{};
  w.word_embeddings = r.get("bert.embeddings.word_embeddings.weight", {cfg.vocab_size, H});
  w.position_embeddings = r.get("bert.embeddings.position_embeddings.weight", {cfg.max_positions, H});
  w.token_type_row = r.get("bert.embeddings.token_type_embeddings.weight", {cfg.type_vocab_size, H});
  w.embed_norm_g = r.get("bert.embeddings.LayerNorm.weight", {H});
  w.embed_norm_b = r.get("bert.embeddings.LayerNorm.bias", {H});
  for (std::size_t i = 0; i < cfg.num_layers; ++i) {
    const std::string p = "bert.encoder.layer." + std::to_string(i) + ".";
    // The linear layers' weights come to the encoder one at a time (StreamedLinears).
    LayerWeights l{};
    l.query_b = r.get(p + "attention.self.query.bias", {H});
    l.key_b = r.get(p + "attention.self.key.bias", {H});
    l.value_b = r.get(p + "attention.self.value.bias", {H});
    l.attn_out_b = r.get(p + "attention.output.dense.bias", {H});
    l.attn_norm_g = r.get(p + "attention.output.LayerNorm.weight", {H});
    l.attn_norm_b = r.get(p + "attention.output.LayerNorm.bias", {H});
    l.inter_b = r.get(p + "intermediate.dense.bias", {I});
    l.out_b = r.get(p + "output.dense.bias", {H});
    l.out_norm_g = r.get(p + "output.LayerNorm.weight", {H});
    l.out_norm_b = r.get(p + "output.LayerNorm.bias", {H});
    w.layers.push_back(l);
  }
  w.classifier_w = r.get("classifier.weight", {C, H});
  w.classifier_b = r.get("classifier.bias", {C});

  EncoderDims dims;
  dims.vocab_size = cfg.vocab_size;
  dims.max_positions = cfg.max_positions;
  dims.hidden = cfg.hidden_size;
  dims.heads = cfg.num_heads;
  dims.intermediate = cfg.intermediate_size;
  dims.layers = cfg.num_layers;
  dims.labels = C;
  dims.layer_norm_eps = cfg.layer_norm_eps;
  limits.check_stop();
  StreamedLinears linears(*weights, r, cfg);
  w.linear_source = &linears;
  BertEncoder encoder(dims, w, precision, guarded);
  // Nothing reads the file any more: a later change to it cannot touch the model.
  weights->source.reset();
  auto model =
      std::make_unique<BertNerModel>(std::move(tokenizer), std::move(encoder), cfg.labels, std::move(weights));
  model->calibrate();
  return model;
}

// Until the guard has seen a difference its threshold is infinite and every window runs twice;
// this gives it one before the model is handed out. Windows are cut as in run(), so the guard
// learns on input of the same form.
void BertNerModel::calibrate() const {
  if (!encoder_.guard_stats().guarded) return;
  std::vector<std::int32_t> ids;
  for (const char* text : kCalibrationTexts) {
    const std::vector<Piece> pieces = tokenizer_.tokenize(text);
    for (std::size_t begin = 0; begin < pieces.size(); begin += window_ - overlap_) {
      const std::size_t end = std::min(begin + window_, pieces.size());
      ids.assign(1, tokenizer_.cls_id());
      for (std::size_t i = begin; i < end; ++i) ids.push_back(pieces[i].id);
      ids.push_back(tokenizer_.sep_id());
      encoder_.calibrate(ids.data(), ids.size());
      // Without this, 400 pieces at a step of 382 would bring a second window of 18 pieces that
      // the first already covered.
      if (end == pieces.size()) break;
    }
  }
}

void BertNerModel::check_serves(const std::vector<std::string>& texts) const {
  bool kinds[3] = {false, false, false};
  for (const std::string& label : labels_) {
    std::string_view name = label;
    for (const std::string_view prefix : {"B-", "I-", "E-", "S-", "L-", "U-"}) {
      if (name.starts_with(prefix)) {
        name.remove_prefix(2);
        break;
      }
    }
    if (const auto type = ner_label_type(name)) kinds[*type == "KISI" ? 0 : *type == "KURUM" ? 1 : 2] = true;
  }
  if (!kinds[0] || !kinds[1] || !kinds[2]) throw ModelUnfit(Unfitness::kMissingKinds);

  const auto finds_entity = [this](const std::string& text) {
    try {
      for (const NerRecord& r : run(text)) {
        if (r.entity_group && ner_label_type(*r.entity_group)) return true;
      }
    } catch (const NonFiniteLogits&) {
      throw ModelUnfit(Unfitness::kNotFinite);
    }
    return false;
  };
  bool found = false;
  if (texts.empty()) {
    for (const char* text : kCalibrationTexts) found = finds_entity(text) || found;
  } else {
    for (const std::string& text : texts) found = finds_entity(text) || found;
  }
  if (!found) throw ModelUnfit(Unfitness::kNoEntities);
}

std::optional<NerPrecisionStats> BertNerModel::precision_stats() const {
  const GuardStats g = encoder_.guard_stats();
  NerPrecisionStats s;
  s.precision = precision_name(g.precision);
  s.windows = g.windows;
  s.rerun_windows = g.reruns + g.fp32_first;
  return s;
}

BertNerModel::BertNerModel(WordPieceTokenizer tokenizer, BertEncoder encoder, std::vector<std::string> labels,
                           std::shared_ptr<const void> weight_owner)
    : tokenizer_(std::move(tokenizer)),
      encoder_(std::move(encoder)),
      labels_(std::move(labels)),
      weight_owner_(std::move(weight_owner)) {
  // Reads the members, as the parameters have been moved from. Three positions are the least that
  // hold [CLS], one piece and [SEP].
  if (labels_.size() != encoder_.dims().labels || tokenizer_.vocab_size() > encoder_.dims().vocab_size ||
      encoder_.dims().max_positions < 3) {
    throw ModelFormatError("tokenizer, encoder and labels do not fit together");
  }
  // Two positions go to [CLS] and [SEP]: 512 leaves 510 pieces.
  window_ = std::min(encoder_.dims().max_positions, kMaxWindowPositions) - 2;
  // Capping at a third keeps the step window_ - overlap_ above zero, or the window loops would
  // never advance: 64 positions give 62 pieces, overlap 20 and step 42; 3 positions give 1, 0 and
  // 1.
  overlap_ = std::min(kWindowOverlap, window_ / 3);
}

// Runs `ids` as they are, so the caller adds the special tokens; an empty or too long sequence
// makes the encoder throw std::invalid_argument. The result is row-major, one row of labels per
// id.
std::vector<float> BertNerModel::logits(const std::vector<std::int32_t>& ids) const {
  std::vector<float> out;
  encoder_.forward(ids.data(), ids.size(), out);
  return out;
}

namespace {

// Arithmetic of one window of `len` positions: the linear layers' and attention's
// products of every layer, and the classifier.
double window_flops(const EncoderDims& d, std::size_t len) {
  const double L = static_cast<double>(len), H = static_cast<double>(d.hidden),
               I = static_cast<double>(d.intermediate);
  return static_cast<double>(d.layers) * (2 * L * (4 * H * H + 2 * H * I) + 4 * L * L * H) +
         2 * L * H * static_cast<double>(d.labels);
}

}  // namespace

// Reused from window to window and from text to text of one call.
struct BertNerModel::Buffers {
  std::vector<std::size_t> byte_at;
  std::vector<std::int32_t> ids;
  std::vector<float> out;
  std::vector<PiecePrediction> preds;
  // Texts of one window waiting for a packed pass: their pieces, [CLS] pieces [SEP] each
  // in `ids`, and where each one's records go.
  struct Waiting {
    std::string_view text;
    std::vector<Piece> pieces;
    std::vector<NerRecord>* records;
  };
  std::vector<Waiting> waiting;
  std::vector<std::size_t> lengths;
  std::size_t waiting_positions = 0;
};

std::vector<NerRecord> BertNerModel::run(const std::string& text) const {
  Buffers b;
  return records_of(text, b);
}

std::optional<std::vector<std::vector<NerRecord>>> BertNerModel::run_each(
    std::span<const std::string_view> texts) const {
  // Each text in windows of its own, as run() would take it: a window that held two
  // texts would let each one's context change the other's labels. Texts of one window
  // share packed passes, each attending to itself alone (BertEncoder::forward_each);
  // longer ones run in their windows as run() takes them, in the texts' order.
  std::vector<std::vector<NerRecord>> out(texts.size());
  Buffers b;
  const std::size_t batch_positions = kBatchWindows * (window_ + 2);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::vector<Piece> pieces = tokenizer_.tokenize(texts[i]);
    if (pieces.empty()) continue;
    if (pieces.size() > window_) {
      run_waiting(b);
      out[i] = records_of(texts[i], b);
      continue;
    }
    b.waiting_positions += pieces.size() + 2;
    b.waiting.push_back({texts[i], std::move(pieces), &out[i]});
    if (b.waiting_positions >= batch_positions) run_waiting(b);
  }
  run_waiting(b);
  return out;
}

namespace {

// The byte where each code point of `text` starts, and its end: for the [UNK] pieces,
// which take the original text.
void bytes_of_code_points(std::string_view text, std::vector<std::size_t>& byte_at) {
  byte_at.clear();
  for (std::size_t pos = 0; pos < text.size();) {
    byte_at.push_back(pos);
    next_code_point(text, pos);
  }
  byte_at.push_back(text.size());
}

}  // namespace

void BertNerModel::run_waiting(Buffers& b) const {
  if (b.waiting.empty()) return;
  b.ids.clear();
  b.lengths.clear();
  double flops = 0;
  for (const Buffers::Waiting& w : b.waiting) {
    b.ids.push_back(tokenizer_.cls_id());
    for (const Piece& p : w.pieces) b.ids.push_back(p.id);
    b.ids.push_back(tokenizer_.sep_id());
    b.lengths.push_back(w.pieces.size() + 2);
    flops += window_flops(encoder_.dims(), w.pieces.size() + 2);
  }
  {
    // As for one window: a pass of a small model's packed texts is a few microseconds of
    // arithmetic in each loop.
    const std::size_t capacity = window_ + 2;
    const double passes = std::ceil(static_cast<double>(b.ids.size()) / static_cast<double>(capacity));
    std::optional<SerialLoops> serial;
    if (flops / passes < kSerialWindowFlops) serial.emplace();
    encoder_.forward_each(b.ids.data(), b.lengths, b.out, capacity);
  }
  const std::size_t C = labels_.size();
  std::size_t row = 0;
  for (Buffers::Waiting& w : b.waiting) {
    const float* rows = b.out.data() + row * C;
    row += w.pieces.size() + 2;
    if (!std::all_of(rows, rows + (w.pieces.size() + 2) * C, [](float x) { return std::isfinite(x); })) {
      b.waiting.clear();
      b.waiting_positions = 0;
      throw NonFiniteLogits();
    }
    bytes_of_code_points(w.text, b.byte_at);
    *w.records = window_records(w.text, w.pieces, 0, w.pieces.size(), rows + C, b);
  }
  b.waiting.clear();
  b.waiting_positions = 0;
}

std::vector<NerRecord> BertNerModel::window_records(std::string_view text, const std::vector<Piece>& pieces,
                                                    std::size_t begin, std::size_t end, const float* rows,
                                                    Buffers& b) const {
  const std::size_t C = labels_.size();
  std::vector<PiecePrediction>& preds = b.preds;
  preds.clear();
  for (std::size_t i = begin; i < end; ++i) {
    const float* row = rows + (i - begin) * C;
    const float mx = *std::max_element(row, row + C);
    float sum = 0;
    for (std::size_t c = 0; c < C; ++c) sum += std::exp(row[c] - mx);
    const std::size_t best = static_cast<std::size_t>(std::max_element(row, row + C) - row);
    const Piece& p = pieces[i];
    PiecePrediction pred;
    pred.word = p.id == tokenizer_.unk_id()
                    ? std::string(text.substr(b.byte_at[p.start], b.byte_at[p.end] - b.byte_at[p.start]))
                    : tokenizer_.token(p.id);
    pred.label = best;
    pred.score = std::exp(row[best] - mx) / sum;
    pred.start = p.start;
    pred.end = p.end;
    preds.push_back(std::move(pred));
  }
  return group_entities(preds, labels_);
}

std::vector<NerRecord> BertNerModel::records_of(std::string_view text, Buffers& b) const {
  const std::vector<Piece> pieces = tokenizer_.tokenize(text);
  if (pieces.empty()) return {};

  bytes_of_code_points(text, b.byte_at);

  const std::size_t C = labels_.size();
  std::vector<NerRecord> records;
  std::vector<std::int32_t>& ids = b.ids;
  std::vector<float>& out = b.out;
  std::size_t windows = 0;
  for (std::size_t begin = 0;; begin += window_ - overlap_) {
    const std::size_t end = std::min(begin + window_, pieces.size());
    ids.assign(1, tokenizer_.cls_id());
    for (std::size_t i = begin; i < end; ++i) ids.push_back(pieces[i].id);
    ids.push_back(tokenizer_.sep_id());
    {
      // A window of a small model is a few microseconds of arithmetic in each of its
      // loops: waking the pool's threads for them would cost many times that.
      std::optional<SerialLoops> serial;
      if (window_flops(encoder_.dims(), ids.size()) < kSerialWindowFlops) serial.emplace();
      encoder_.forward(ids.data(), ids.size(), out);
    }
    if (!std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); })) throw NonFiniteLogits();
    for (NerRecord& r : window_records(text, pieces, begin, end, out.data() + C, b)) records.push_back(std::move(r));
    ++windows;
    if (end == pieces.size()) break;
  }
  return windows > 1 ? merge_overlapping(std::move(records)) : records;
}

}  // namespace orv::ner
