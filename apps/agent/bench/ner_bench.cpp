// The recognizer at bert-base size: 12 layers, hidden 768, 12 heads, intermediate 3072,
// vocabulary 32000, 512 positions, 7 labels, random weights made in memory.
//
//   BM_Recognizer/N   a whole run() on a text of N positions ([CLS] + N-2 pieces +
//                     [SEP]): tokenization, encoder, aggregation; and in the same
//                     iteration the linear layers' products of that forward pass alone
//
//   BM_Linear/<family>/<kind>/M/N/K   one packed product of every kernel kind in every
//                     family this CPU runs (a [M, K] activation against an [N, K] weight,
//                     bias added), in GFLOP/s: the kernels alone, without the encoder
//
// It prints, per size, ms per text, the products-only time and their ratio (the
// recognizer should stay within 1.3 times its matrix products), and the resident
// memory that the model's weights and vocabulary took.
//   build/<dir>/apps/agent/bench/ner_bench [--benchmark_repetitions=3]
// ORV_NER_KERNELS=avx2|avx|sse41|generic measures, on a CPU with AVX-512, the kernels that
// a CPU without it runs; developers only. ORV_NER_PRECISION picks the
// precision as it does for the agent (default here: as auto resolves).
#include "ner/kernels/packed_gemm.h"
#include "ner/kernels/work_pool.h"
#include "ner/model/bert_ner.h"
#include "support/recognizer_env.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace orv::ner;

constexpr std::size_t kVocab = 32000, kPositions = 512, kHidden = 768, kHeads = 12, kInter = 3072, kLayers = 12;
const std::vector<std::string> kLabels{"O", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"};

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Syllable words: whole words first, then their "##" continuations, then punctuation.
std::vector<std::string> make_vocab() {
  static const char* kSyllables[] = {"ka", "la", "me", "de", "ri", "sa", "tu", "yo", "ne", "li", "ar", "şe",
                                     "çi", "gö", "ün", "ıl", "mo", "ba", "pe", "zu", "ha", "ke", "fi", "vo",
                                     "da", "na", "ro", "si", "te", "bu", "ce", "ğa"};
  std::vector<std::string> v{"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", ".", ",", "'", "!", "?"};
  for (std::size_t i = 0; v.size() < kVocab; ++i) {
    std::string w;
    for (std::size_t n = i + 1; n > 0; n /= 32) w += kSyllables[n % 32];
    v.push_back(v.size() % 2 == 0 ? w : "##" + w);
  }
  return v;
}

struct BenchModel {
  std::unique_ptr<BertNerModel> model;
  std::size_t resident = 0;
  std::map<std::size_t, std::string> texts;  // positions -> text
};

BenchModel& bench_model() {
  static BenchModel bm = [] {
    BenchModel b;
    const std::size_t before = resident_bytes();

    auto storage = std::make_shared<std::vector<std::vector<float>>>();
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto tensor = [&](std::size_t n, float mean, float spread) {
      auto& t = storage->emplace_back(n);
      for (float& x : t) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        x = mean + spread * (static_cast<float>(state >> 40) / 16777216.0f - 0.5f);
      }
      return t.data();
    };
    // ORV_NER_PRECISION and ORV_NER_GUARD, as the agent reads them.
    const orv::RecognizerSettings env = orv::testing::recognizer_settings_from_env();
    storage->reserve(8 + 16 * kLayers);
    EncoderWeights w{};
    w.word_embeddings = tensor(kVocab * kHidden, 0, 0.1f);
    w.position_embeddings = tensor(kPositions * kHidden, 0, 0.1f);
    w.token_type_row = tensor(kHidden, 0, 0.1f);
    w.embed_norm_g = tensor(kHidden, 1, 0.1f);
    w.embed_norm_b = tensor(kHidden, 0, 0.1f);
    for (std::size_t l = 0; l < kLayers; ++l) {
      LayerWeights lw{};
      lw.query_w = tensor(kHidden * kHidden, 0, 0.1f);
      lw.query_b = tensor(kHidden, 0, 0.1f);
      lw.key_w = tensor(kHidden * kHidden, 0, 0.1f);
      lw.key_b = tensor(kHidden, 0, 0.1f);
      lw.value_w = tensor(kHidden * kHidden, 0, 0.1f);
      lw.value_b = tensor(kHidden, 0, 0.1f);
      lw.attn_out_w = tensor(kHidden * kHidden, 0, 0.1f);
      lw.attn_out_b = tensor(kHidden, 0, 0.1f);
      lw.attn_norm_g = tensor(kHidden, 1, 0.1f);
      lw.attn_norm_b = tensor(kHidden, 0, 0.1f);
      lw.inter_w = tensor(kInter * kHidden, 0, 0.1f);
      lw.inter_b = tensor(kInter, 0, 0.1f);
      lw.out_w = tensor(kHidden * kInter, 0, 0.05f);
      lw.out_b = tensor(kHidden, 0, 0.1f);
      lw.out_norm_g = tensor(kHidden, 1, 0.1f);
      lw.out_norm_b = tensor(kHidden, 0, 0.1f);
      w.layers.push_back(lw);
    }
    w.classifier_w = tensor(kLabels.size() * kHidden, 0, 0.2f);
    w.classifier_b = tensor(kLabels.size(), 0, 0.1f);

    EncoderDims dims{kVocab, kPositions, kHidden, kHeads, kInter, kLayers, kLabels.size(), 1e-12f};
    std::vector<std::string> vocab = make_vocab();
    const std::vector<std::string> words(vocab.begin() + 10, vocab.end());
    b.model = std::make_unique<BertNerModel>(WordPieceTokenizer(std::move(vocab), TokenizerSettings{}),
                                             BertEncoder(dims, std::move(w), env.precision, env.guarded), kLabels,
                                             storage);
    b.resident = resident_bytes() - before;

    // Texts of whole words (even entries) and some word + continuation pairs and
    // commas, trimmed to exactly positions - 2 pieces.
    for (const std::size_t positions : {std::size_t{128}, std::size_t{512}}) {
      std::string text;
      for (std::size_t i = 0; b.model->tokenizer().tokenize(text).size() < positions - 2; ++i) {
        if (!text.empty()) text += i % 9 == 0 ? ", " : " ";
        text += words[(i * 7919) % words.size() / 2 * 2];
        if (i % 4 == 0) text += words[(i * 104729) % words.size() / 2 * 2 + 1].substr(2);
      }
      while (b.model->tokenizer().tokenize(text).size() > positions - 2) text.pop_back();
      if (b.model->tokenizer().tokenize(text).size() != positions - 2) std::abort();
      b.texts[positions] = text;
    }
    return b;
  }();
  return bm;
}

struct Figures {
  double run_ms = 0, gemm_ms = 0, ratio_of_means = 0, ratio_of_minima = 0;
};
std::map<std::size_t, Figures> g_figures;

// Each iteration runs the whole recognizer on the text and then the same sgemm calls
// alone, so both see the same machine load; the iteration time is the recognizer's.
void BM_Recognizer(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& bm = bench_model();
  const auto positions = static_cast<std::size_t>(state.range(0));
  const std::string& text = bm.texts.at(positions);
  double run_sum = 0, gemm_sum = 0, run_min = 1e300, gemm_min = 1e300;
  std::size_t records = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = bm.model->run(text);
    const auto t1 = Clock::now();
    bm.model->encoder().products_only(positions);
    const auto t2 = Clock::now();
    records = r.size();
    const double run_s = std::chrono::duration<double>(t1 - t0).count();
    const double gemm_s = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(run_s);
    run_sum += run_s;
    gemm_sum += gemm_s;
    run_min = std::min(run_min, run_s);
    gemm_min = std::min(gemm_min, gemm_s);
  }
  const double n = static_cast<double>(state.iterations());
  Figures& f = g_figures[positions];
  f = {1e3 * run_sum / n, 1e3 * gemm_sum / n, run_sum / gemm_sum, run_min / gemm_min};
  state.counters["sgemm_alone_ms"] = f.gemm_ms;
  state.counters["ratio"] = f.ratio_of_means;
  state.counters["ratio_min"] = f.ratio_of_minima;
  state.counters["records"] = static_cast<double>(records);
  state.counters["model_MiB"] = static_cast<double>(bm.resident) / (1024.0 * 1024.0);
}

BENCHMARK(BM_Recognizer)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

void BM_Linear(benchmark::State& state, KernelFamily family, GemmKind kind) {
  const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)),
             k = static_cast<std::size_t>(state.range(2));
  std::vector<float> a(m * k), w(n * k), bias(n), out(m * n);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>((i * 7919) % 201) / 100.0f - 1.0f;
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>((i * 104729) % 203) / 1000.0f - 0.1f;
  const PackedWeights packed(kind, w.data(), n, k, 1.0f, family);
  std::vector<std::byte> scratch;
  for (auto _ : state) {
    packed_linear(packed, m, a.data(), k, out.data(), n, kAddBias, bias.data(), scratch);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * static_cast<double>(m * n * k) * static_cast<double>(state.iterations()) / 1e9,
                                                benchmark::Counter::kIsRate);
}

// Every kind of every family this CPU runs, at the encoder's two shapes.
void register_linear_benchmarks() {
  const std::pair<GemmKind, const char*> kinds[] = {
      {GemmKind::kF32, "f32"}, {GemmKind::kBf16, "bf16"}, {GemmKind::kInt8, "int8"}};
  for (const KernelFamily family : kernel_families()) {
    for (const auto& [kind, name] : kinds) {
      if (!packed_kernels_available(kind, family)) continue;
      const std::string label = std::string("BM_Linear/") + kernel_family_name(family) + "/" + name;
      benchmark::RegisterBenchmark(label.c_str(), BM_Linear, family, kind)
          ->Args({512, 768, 768})
          ->Args({512, 3072, 768})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  orv::testing::apply_compute_env();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_linear_benchmarks();
  const auto& bm = bench_model();
  std::printf("bert-base recognizer: model resident memory %.1f MiB, threads %zu\n",
              static_cast<double>(bm.resident) / (1024.0 * 1024.0), parallel_width());
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-10s %12s %18s %16s %16s\n", "positions", "ms per text", "products (ms)", "ratio of means",
              "ratio of minima");
  for (const auto& [positions, f] : g_figures) {
    std::printf("%-10zu %12.2f %18.2f %16.3f %16.3f\n", positions, f.run_ms, f.gemm_ms, f.ratio_of_means,
                f.ratio_of_minima);
  }
  std::printf("model resident memory: %.1f MiB\n", static_cast<double>(bm.resident) / (1024.0 * 1024.0));
  benchmark::Shutdown();
  return 0;
}
