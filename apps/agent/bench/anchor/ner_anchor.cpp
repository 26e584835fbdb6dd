// The agent's side of the recognizer anchor (run by anchor.sh, beside ONNX Runtime on
// the same weights): loads a model folder and times run() on texts of 126 and 510
// pieces (128 and 512 positions) and of 2,200 pieces (six windows).
//
//   ner_anchor MODEL_DIR [--reps N]            one JSON line: resident MiB, median ms per size, and
//                                              the process's resident and peak memory (absolute:
//                                              before the load, after it, its peak during the load,
//                                              after the runs)
//   ner_anchor MODEL_DIR --concurrency REPS     four 510-piece texts at once against one after another
//   ner_anchor MODEL_DIR --agreement N [--precision P]
//                                              per-piece argmax of P (guarded unless ORV_NER_GUARD=off)
//                                              against FP32 on N random texts, and the share run again
//   ner_anchor MODEL_DIR --guard-study N [--precision P]
//                                              the largest reduced-vs-FP32 logit difference of N random
//                                              windows against the one calibrated at load (quantiles)
//
// Text i of a size is made of vocabulary words with ids 5 + (k * 7919) mod 31995 for
// k = 0, 1, ...; the ONNX Runtime script builds the same ids.
//
// ORV_NER_KERNELS=avx2|avx|sse41|generic (developers only) narrows the matrix kernels to
// what a CPU without AVX-512 (or AVX2) runs; the line's "kernels" tells which ran.
#include "ner/model/bert_ner.h"
#include "ner/kernels/packed_gemm.h"
#include "support/recognizer_env.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ORV_NER_GUARD, read by main with the other recognizer settings.
bool g_guarded = true;

using namespace orv::ner;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A field of /proc/self/status in MiB (VmHWM: the peak resident size so far).
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return static_cast<double>(std::strtol(line.c_str() + key.size(), nullptr, 10)) / 1024.0;
  }
  return 0.0;
}

struct Memory {
  double before = 0, after_load = 0, peak_load = 0;
};

std::string text_of(const BertNerModel& m, std::size_t pieces) {
  const std::size_t words = m.tokenizer().vocab_size() - 5;
  std::string text;
  for (std::size_t k = 0; k < pieces; ++k) {
    if (k) text += ' ';
    text += m.tokenizer().token(static_cast<std::int32_t>(5 + (k * 7919) % words));
  }
  return text;
}

double share(std::uint64_t part, std::uint64_t whole) {
  return whole ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int timing(const BertNerModel& m, int reps, std::size_t baseline, std::size_t resident, const Memory& memory) {
  std::printf("{\"resident_mib\": %.1f", static_cast<double>(resident) / (1024.0 * 1024.0));
  for (const std::size_t pieces : {std::size_t{126}, std::size_t{510}, std::size_t{2200}}) {
    const std::string text = text_of(m, pieces);
    if (m.tokenizer().tokenize(text).size() != pieces) {
      std::fprintf(stderr, "the model's vocabulary does not make single-piece words\n");
      return 1;
    }
    m.run(text);  // warm-up
    std::vector<double> ms;
    for (int r = 0; r < reps; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      m.run(text);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf(", \"%zu\": %.2f", pieces, median(ms));
  }
  const GuardStats g = m.encoder().guard_stats();
  std::printf(", \"resident_after_runs_mib\": %.1f, \"precision\": \"%s\", \"kernels\": \"%s\", \"guarded\": %s, "
              "\"rerun_share\": %.3f, \"fp32_first_share\": %.3f, \"packed_mib\": %.1f, \"rss_before_mib\": %.1f, "
              "\"rss_after_load_mib\": %.1f, \"peak_load_mib\": %.1f, \"rss_after_runs_mib\": %.1f, "
              "\"peak_mib\": %.1f}\n",
              static_cast<double>(resident_bytes() - baseline) / (1024.0 * 1024.0), precision_name(m.precision()),
              kernel_family_name(kernel_family()), g.guarded ? "true" : "false", share(g.reruns, g.windows),
              share(g.fp32_first, g.windows), static_cast<double>(m.encoder().packed_bytes()) / (1024.0 * 1024.0),
              memory.before, memory.after_load, memory.peak_load, status_mib("VmRSS"), status_mib("VmHWM"));
  return 0;
}

// Four 510-piece texts one after another, then the same four from four threads at once,
// and a six-window text beside three 510-piece ones: how long the short ones wait.
int concurrency(const BertNerModel& m, int reps) {
  using Clock = std::chrono::steady_clock;
  const std::string text = text_of(m, 510), longer = text_of(m, 2200);
  m.run(text);
  std::vector<double> seq, par, short_beside_long, long_alone;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < 4; ++i) m.run(text);
    seq.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    {
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([&] { m.run(text); });
      for (auto& t : threads) t.join();
    }
    par.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    m.run(longer);
    long_alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::thread long_text([&] { m.run(longer); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto s0 = Clock::now();
    m.run(text);
    short_beside_long.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
    long_text.join();
  }
  std::printf("{\"four_one_after_another_ms\": %.1f, \"four_at_once_ms\": %.1f, \"ratio\": %.3f, "
              "\"six_windows_alone_ms\": %.1f, \"510_beside_six_windows_ms\": %.1f}\n",
              median(seq), median(par), median(par) / median(seq), median(long_alone), median(short_beside_long));
  return 0;
}

// Random texts of 1 to 510 single-piece words: the share of pieces whose argmax under
// `precision` equals the FP32 one, and how many texts gave records unlike FP32's. The
// shares of FP32 pieces whose top two logits lie within 0.01, 0.1 and 1 of each other,
// and the widest FP32 margin that still flipped, tell near-ties from real errors.
int agreement(const std::string& dir, std::size_t texts, const std::string& precision) {
  const auto exact = BertNerModel::load(dir, parse_precision("fp32"), {}, g_guarded);
  const auto reduced = BertNerModel::load(dir, parse_precision(precision), {}, g_guarded);
  std::printf("comparing %s against %s\n", precision_name(reduced->precision()), precision_name(exact->precision()));
  std::mt19937_64 rng(7);
  const std::size_t words = exact->tokenizer().vocab_size() - 5;
  std::size_t pieces = 0, same = 0, texts_differing = 0;
  const std::size_t C = exact->labels().size();
  const float bounds[] = {0.01F, 0.1F, 1.0F};
  std::size_t below[3] = {};
  float widest_flipped = 0.0F;
  for (std::size_t t = 0; t < texts; ++t) {
    const std::size_t n = 1 + rng() % exact->window_pieces();
    std::vector<std::int32_t> ids{exact->tokenizer().cls_id()};
    for (std::size_t k = 0; k < n; ++k) ids.push_back(static_cast<std::int32_t>(5 + rng() % words));
    ids.push_back(exact->tokenizer().sep_id());
    const auto a = exact->logits(ids), b = reduced->logits(ids);
    bool differs = false;
    for (std::size_t i = 1; i + 1 < ids.size(); ++i) {
      const auto ra = a.begin() + static_cast<std::ptrdiff_t>(i * C), rb = b.begin() + static_cast<std::ptrdiff_t>(i * C);
      const bool eq = std::max_element(ra, ra + static_cast<std::ptrdiff_t>(C)) - ra ==
                      std::max_element(rb, rb + static_cast<std::ptrdiff_t>(C)) - rb;
      same += eq;
      differs |= !eq;
      float first = ra[0], second = -std::numeric_limits<float>::infinity();
      for (std::size_t c = 1; c < C; ++c) {
        const float v = ra[static_cast<std::ptrdiff_t>(c)];
        second = std::max(second, std::min(first, v));
        first = std::max(first, v);
      }
      const float margin = first - second;
      for (std::size_t j = 0; j < 3; ++j) below[j] += margin < bounds[j];
      if (!eq) widest_flipped = std::max(widest_flipped, margin);
      ++pieces;
    }
    texts_differing += differs;
    if ((t + 1) % 100 == 0) std::fprintf(stderr, "%zu texts, %zu of %zu pieces agree\n", t + 1, same, pieces);
  }
  const GuardStats g = reduced->encoder().guard_stats();
  std::printf("{\"precision\": \"%s\", \"guarded\": %s, \"rerun_share\": %.4f, \"fp32_first_share\": %.4f, "
              "\"threshold\": %.4f, "
              "\"texts\": %zu, \"pieces\": %zu, \"agreeing\": %zu, \"agreement\": %.5f, "
              "\"texts_with_a_difference\": %zu, \"fp32_margin_below\": {\"0.01\": %.5f, \"0.1\": %.5f, \"1\": %.5f}, "
              "\"widest_fp32_margin_flipped\": %.4f}\n",
              precision_name(reduced->precision()), g.guarded ? "true" : "false", share(g.reruns, g.windows),
              share(g.fp32_first, g.windows),
              static_cast<double>(g.threshold), texts, pieces, same,
              static_cast<double>(same) / static_cast<double>(pieces), texts_differing,
              static_cast<double>(below[0]) / static_cast<double>(pieces),
              static_cast<double>(below[1]) / static_cast<double>(pieces),
              static_cast<double>(below[2]) / static_cast<double>(pieces), static_cast<double>(widest_flipped));
  return 0;
}

// How the largest logit difference of unseen windows compares with the calibrated one:
// the distribution of their ratio, from which the guard's margin factor is chosen.
int guard_study(const std::string& dir, std::size_t windows, const std::string& precision) {
  const auto model = BertNerModel::load(dir, parse_precision(precision), {}, g_guarded);
  const float calibrated = model->encoder().guard_stats().largest_difference;
  std::mt19937_64 rng(11);
  const std::size_t words = model->tokenizer().vocab_size() - 5;
  std::vector<double> ratios;
  for (std::size_t t = 0; t < windows; ++t) {
    const std::size_t n = 1 + rng() % model->window_pieces();
    std::vector<std::int32_t> ids{model->tokenizer().cls_id()};
    for (std::size_t k = 0; k < n; ++k) ids.push_back(static_cast<std::int32_t>(5 + rng() % words));
    ids.push_back(model->tokenizer().sep_id());
    ratios.push_back(model->encoder().reduced_difference(ids.data(), ids.size()) / calibrated);
  }
  std::sort(ratios.begin(), ratios.end());
  const auto q = [&](double p) { return ratios[std::min(ratios.size() - 1, static_cast<std::size_t>(p * ratios.size()))]; };
  std::printf("{\"precision\": \"%s\", \"calibrated_largest_difference\": %.5f, \"windows\": %zu, "
              "\"ratio_to_calibrated\": {\"min\": %.3f, \"p10\": %.3f, \"p50\": %.3f, \"p90\": %.3f, "
              "\"p99\": %.3f, \"max\": %.3f}, \"margin_factor\": %.1f}\n",
              precision_name(model->precision()), static_cast<double>(calibrated), windows, ratios.front(), q(0.1),
              q(0.5), q(0.9), q(0.99), ratios.back(), static_cast<double>(BertEncoder::kMarginFactor));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ner_anchor MODEL_DIR [--reps N | --concurrency REPS | --agreement TEXTS [--precision P]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  int reps = 7;
  std::size_t texts = 0;
  std::string precision = "auto";
  bool concurrent = false;
  std::size_t study = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--agreement")) texts = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--precision")) precision = argv[i + 1];
    if (!std::strcmp(argv[i], "--guard-study")) study = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--concurrency")) {
      concurrent = true;
      reps = std::atoi(argv[i + 1]);
    }
  }
  // The developers' variables (precision, guard, kernels, threads), as the agent reads them.
  const orv::RecognizerSettings settings = orv::testing::recognizer_settings_from_env();
  orv::apply_compute_settings(settings);
  g_guarded = settings.guarded;
  if (study > 0) return guard_study(dir, study, precision);
  if (texts > 0) return agreement(dir, texts, precision);
  if (concurrent) return concurrency(*BertNerModel::load(dir, settings.precision, {}, g_guarded), reps);
  const std::size_t before = resident_bytes();
  Memory memory;
  memory.before = status_mib("VmRSS");
  const auto model = BertNerModel::load(dir, settings.precision, {}, g_guarded);
  memory.after_load = status_mib("VmRSS");
  memory.peak_load = status_mib("VmHWM");
  return timing(*model, reps, before, resident_bytes() - before, memory);
}
