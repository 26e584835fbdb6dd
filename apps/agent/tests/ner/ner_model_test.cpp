// The recognizer against the reference outputs of an independent implementation
// (fixtures/ner/make_tiny_model.py: PyTorch encoder, Python tokenizer and aggregation).
#include "ner_api/ner_provider.h"
#include "ner/model/bert_ner.h"
#include "ner/kernels/packed_gemm.h"
#include "ner/recognizer_service.h"
#include "support/compute_env.h"
#include "support/ner_test_support.h"
#include "support/platform_support.h"
#include "support/recognizer_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <thread>

namespace orv::ner {

struct BertEncoderTestAccess {
  static void allow_fp32_first(const BertEncoder& e, bool allowed) { e.allow_fp32_first(allowed); }
  static void pretend_path_seconds(const BertEncoder& e, double bf16, double int8, double fp32) {
    e.pretend_path_seconds(bf16, int8, fp32);
  }
};

namespace {

using namespace orv::ner::testing;

const BertNerModel& tiny_model() {
  static const std::unique_ptr<BertNerModel> model = BertNerModel::load(snapshot_dir(), Precision::kFp32);
  return *model;
}

void expect_records(const std::vector<NerRecord>& got, const Json& want, const std::string& text) {
  ASSERT_EQ(got.size(), want.size()) << text;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(text + " / record " + std::to_string(i));
    EXPECT_EQ(got[i].entity_group, want[i]["entity_group"].get<std::string>());
    EXPECT_EQ(got[i].word, want[i]["word"].get<std::string>());
    EXPECT_EQ(got[i].start, want[i]["start"].get<std::size_t>());
    EXPECT_EQ(got[i].end, want[i]["end"].get<std::size_t>());
    ASSERT_TRUE(got[i].score.has_value());
    EXPECT_NEAR(*got[i].score, want[i]["score"].get<double>(), 1e-5);
    EXPECT_FALSE(got[i].entity.has_value());
  }
}

TEST(NerModel, WindowsFollowThePositionTable) {
  EXPECT_EQ(tiny_model().window_pieces(), reference()["window"].get<std::size_t>());
  EXPECT_EQ(tiny_model().window_overlap(), reference()["overlap"].get<std::size_t>());
  EXPECT_EQ(tiny_model().labels(), reference()["labels"].get<std::vector<std::string>>());
}

TEST(NerModel, PiecesMatchReference) {
  for (const Json& c : reference()["cases"]) {
    const std::string text = c["text"];
    const auto pieces = tiny_model().tokenizer().tokenize(text);
    ASSERT_EQ(pieces.size(), c["pieces"].size()) << text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].id, c["pieces"][i][0].get<int>()) << text << " piece " << i;
      EXPECT_EQ(pieces[i].start, c["pieces"][i][1].get<std::size_t>()) << text << " piece " << i;
      EXPECT_EQ(pieces[i].end, c["pieces"][i][2].get<std::size_t>()) << text << " piece " << i;
    }
  }
}

TEST(NerModel, LogitsMatchReferenceWithin1e4) {
  const auto& tok = tiny_model().tokenizer();
  std::size_t checked = 0;
  for (const Json& c : reference()["cases"]) {
    for (const Json& w : c["windows"]) {
      std::vector<std::int32_t> ids{tok.cls_id()};
      for (std::size_t i = w["begin"]; i < w["end"].get<std::size_t>(); ++i) ids.push_back(c["pieces"][i][0]);
      ids.push_back(tok.sep_id());
      const std::vector<float> got = tiny_model().logits(ids);
      const Json& want = w["logits"];
      ASSERT_EQ(want.size(), ids.size());
      const std::size_t labels = tiny_model().labels().size();
      for (std::size_t t = 0; t < ids.size(); ++t) {
        for (std::size_t k = 0; k < labels; ++k) {
          ASSERT_NEAR(got[t * labels + k], want[t][k].get<double>(), 1e-4)
              << c["text"].get<std::string>() << " window " << w["begin"] << " row " << t;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000u);
}

TEST(NerModel, RecordsMatchReference) {
  for (const Json& c : reference()["cases"]) expect_records(tiny_model().run(c["text"]), c["records"], c["text"]);
}

// Many texts in one call: each gets the reference's records of it alone, whatever stands
// beside it in the batch (texts without pieces, and the same texts again, between them).
TEST(NerModel, ABatchGivesEachTextItsRecordsAlone) {
  std::vector<std::string> texts;
  std::vector<const Json*> want;
  for (int round = 0; round < 3; ++round) {
    for (const Json& c : reference()["cases"]) {
      texts.push_back(c["text"].get<std::string>());
      want.push_back(&c["records"]);
      texts.push_back(round == 1 ? " \n " : "");
      want.push_back(nullptr);
    }
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto each = tiny_model().run_each(views);
  ASSERT_TRUE(each.has_value());
  ASSERT_EQ(each->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (want[i] == nullptr) {
      EXPECT_TRUE((*each)[i].empty()) << i;
    } else {
      expect_records((*each)[i], *want[i], texts[i]);
    }
  }
}

TEST(NerModel, TextWithoutPiecesGivesNoRecords) {
  EXPECT_TRUE(tiny_model().run("").empty());
  EXPECT_TRUE(tiny_model().run(" \t\r\n\u00a0").empty());
  EXPECT_TRUE(tiny_model().run(std::string("\0\x01", 2)).empty());
}

TEST(NerModel, ConcurrentCallsShareOneModel) {
  const Json& cases = reference()["cases"];
  std::vector<std::thread> threads;
  std::vector<int> mismatches(6, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (const Json& c : cases) {
          const auto got = tiny_model().run(c["text"]);
          if (got.size() != c["records"].size()) {
            ++mismatches[t];
            continue;
          }
          for (std::size_t i = 0; i < got.size(); ++i) {
            if (*got[i].word != c["records"][i]["word"].get<std::string>() ||
                *got[i].start != c["records"][i]["start"].get<std::size_t>()) {
              ++mismatches[t];
            }
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// The fixture's weights lie on a grid that F16 and BF16 hold exactly, so a widened
// copy must give the very same logits as the F32 file.
std::string narrow(const std::string& f32, bool bf16) {
  std::string out;
  for (std::size_t i = 0; i < f32.size(); i += 4) {
    std::uint32_t bits;
    std::memcpy(&bits, f32.data() + i, 4);
    std::uint16_t h;
    if (bf16) {
      h = static_cast<std::uint16_t>(bits >> 16);
    } else {
      const float v = std::bit_cast<float>(bits);
      const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
      if (v == 0.0f) {
        h = sign;
      } else {
        const int exp = static_cast<int>((bits >> 23) & 0xFF) - 127;
        h = static_cast<std::uint16_t>(sign | ((exp + 15) << 10) | ((bits >> 13) & 0x3FF));
      }
    }
    out.append(reinterpret_cast<const char*>(&h), 2);
  }
  return out;
}

TEST(NerModel, HalfPrecisionWeightsAreWidenedExactly) {
  for (const bool bf16 : {false, true}) {
    SCOPED_TRACE(bf16 ? "BF16" : "F16");
    TempDir tmp;
    const fs::path dir = copy_model(tmp.path() / "model");
    auto img = SafetensorsImage::read(dir / "model.safetensors");
    SafetensorsImage out{Json::object(), {}};
    for (auto& [name, entry] : img.header.items()) {
      if (name == "__metadata__") {
        out.header[name] = entry;
        continue;
      }
      const std::size_t b = entry["data_offsets"][0], e = entry["data_offsets"][1];
      const std::string half = narrow(img.data.substr(b, e - b), bf16);
      Json t = entry;
      t["dtype"] = bf16 ? "BF16" : "F16";
      t["data_offsets"] = Json::array({out.data.size(), out.data.size() + half.size()});
      out.header[name] = t;
      out.data += half;
    }
    out.write(dir / "model.safetensors");
    const auto widened = BertNerModel::load(dir, Precision::kFp32);
    for (const Json& c : reference()["cases"]) {
      const std::string text = c["text"];
      std::vector<std::int32_t> ids{tiny_model().tokenizer().cls_id()};
      for (const auto& p : tiny_model().tokenizer().tokenize(text)) ids.push_back(p.id);
      ids.resize(std::min(ids.size(), tiny_model().window_pieces() + 1));
      ids.push_back(tiny_model().tokenizer().sep_id());
      EXPECT_EQ(widened->logits(ids), tiny_model().logits(ids)) << text;
    }
  }
}

bool same_labels(const std::vector<NerRecord>& a, const std::vector<NerRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].entity_group != b[i].entity_group || a[i].word != b[i].word || a[i].start != b[i].start ||
        a[i].end != b[i].end) {
      return false;
    }
  }
  return true;
}

// The reduced precisions round the linear layers' inputs and weights, so their logits
// move; their guard runs again in FP32 every window where that could change a label.
// Guarded, every precision gives FP32's records: on the reference texts and on 2,000
// random texts of this small random-weight model, whose margins are narrow (unguarded,
// int8 changes a few reference records here). Nearly every window of this model needs
// FP32, so the guard soon runs FP32 alone; it is checked a second time with the reduced
// pass held on, so that every window goes through the margin test and its re-run.
TEST(NerModel, GuardedReducedPrecisionKeepsFp32Records) {
  // `auto` takes a guarded path this CPU runs (the faster where it has both), FP32 only
  // where it has neither.
  const Precision automatic = BertNerModel::load(snapshot_dir(), Precision::kAuto)->precision();
  const bool bf16 = packed_kernels_available(GemmKind::kBf16), int8 = packed_kernels_available(GemmKind::kInt8);
  if (bf16 && int8) {
    EXPECT_TRUE(automatic == Precision::kBf16 || automatic == Precision::kInt8);
  } else {
    EXPECT_EQ(automatic, bf16 ? Precision::kBf16 : int8 ? Precision::kInt8 : Precision::kFp32);
  }
  const auto& tok = tiny_model().tokenizer();
  std::vector<std::string> texts;
  for (const Json& c : reference()["cases"]) texts.push_back(c["text"]);
  std::mt19937 rng(23);
  for (int t = 0; t < 2000; ++t) {
    std::string text;
    const std::size_t words = 1 + rng() % 60;
    for (std::size_t w = 0; w < words; ++w) {
      std::string piece = tok.token(static_cast<std::int32_t>(5 + rng() % (tok.vocab_size() - 5)));
      if (piece.starts_with("##")) piece = piece.substr(2);
      text += (w ? " " : "") + piece;
    }
    texts.push_back(std::move(text));
  }
  std::vector<std::vector<NerRecord>> want;
  for (const std::string& text : texts) want.push_back(tiny_model().run(text));
  for (const Precision p : {Precision::kAuto, Precision::kBf16, Precision::kInt8}) {
    for (const bool fp32_first : {true, false}) {
      const auto model = BertNerModel::load(snapshot_dir(), p);
      if (model->precision() == Precision::kFp32) continue;  // this CPU lacks the units
      SCOPED_TRACE(std::string(precision_name(model->precision())) + (fp32_first ? "" : ", reduced pass held on"));
      BertEncoderTestAccess::allow_fp32_first(model->encoder(), fp32_first);
      std::size_t differing = 0;
      for (std::size_t i = 0; i < texts.size(); ++i) differing += !same_labels(model->run(texts[i]), want[i]);
      EXPECT_EQ(differing, 0u);
      const auto stats = model->precision_stats();
      ASSERT_TRUE(stats.has_value());
      EXPECT_EQ(stats->precision, precision_name(model->precision()));
      EXPECT_GE(stats->windows, texts.size());
      EXPECT_LE(stats->rerun_windows, stats->windows);
      const GuardStats g = model->encoder().guard_stats();
      EXPECT_EQ(g.fp32_first > 0, fp32_first);
      EXPECT_EQ(stats->rerun_windows, g.reruns + g.fp32_first);
    }
  }
}

// The guard's FP32 windows read the reduced plan's own weights, which keep FP32 exactly:
// every window it runs again gives the logits of the `fp32` model bit for bit, and so do
// the windows it runs in FP32 alone.
TEST(NerModel, WindowsRunAgainGiveFp32Bits) {
  const auto& tok = tiny_model().tokenizer();
  for (const Precision p : {Precision::kBf16, Precision::kInt8}) {
    for (const bool fp32_first : {false, true}) {
      const auto model = BertNerModel::load(snapshot_dir(), p);
      if (model->precision() != p) continue;  // this CPU lacks the units
      SCOPED_TRACE(std::string(precision_name(p)) + (fp32_first ? ", FP32 alone allowed" : ""));
      BertEncoderTestAccess::allow_fp32_first(model->encoder(), fp32_first);
      std::size_t again = 0;
      for (const Json& c : reference()["cases"]) {
        std::vector<std::int32_t> ids{tok.cls_id()};
        for (const auto& piece : tok.tokenize(c["text"].get<std::string>())) ids.push_back(piece.id);
        ids.resize(std::min(ids.size(), tiny_model().window_pieces() + 1));
        ids.push_back(tok.sep_id());
        const GuardStats before = model->encoder().guard_stats();
        const std::vector<float> got = model->logits(ids);
        const GuardStats after = model->encoder().guard_stats();
        if (after.reruns + after.fp32_first == before.reruns + before.fp32_first) continue;
        ++again;
        const std::vector<float> want = tiny_model().logits(ids);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << c["text"];
      }
      EXPECT_GT(again, 0u) << "this model's windows need FP32";
    }
  }
}

// While most recent windows need FP32 the guard runs FP32 alone; once windows are clear
// again, the reduced pass comes back. A one-layer encoder made for it: the classifier's
// first row reads the sign of a fixed pattern that word 0 carries and word 1 carries
// negated, its other two rows are zero. Word 0's windows lead by about 10; word 1's tie
// exactly at 0, whatever the reduced products did, so they always need FP32.
TEST(NerModel, GuardRunsFp32AloneOnlyWhileMostWindowsNeedIt) {
  EncoderDims dims;
  dims.vocab_size = 2, dims.max_positions = 16, dims.hidden = 64, dims.heads = 2, dims.intermediate = 128;
  dims.layers = 1, dims.labels = 3;
  const std::size_t H = dims.hidden, I = dims.intermediate;
  std::mt19937 rng(5);
  std::normal_distribution<float> small(0.0f, 0.02f);
  const auto random = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = small(rng);
    return v;
  };
  std::vector<float> pattern(H), words(2 * H), zeros(16 * H, 0.0f), ones(H, 1.0f), classifier(3 * H, 0.0f);
  for (std::size_t i = 0; i < H; ++i) {
    pattern[i] = i % 2 ? -1.0f : 1.0f;
    words[i] = pattern[i], words[H + i] = -pattern[i];
    classifier[i] = 10.0f * pattern[i] / static_cast<float>(H);
  }
  const std::vector<float> q = random(H * H), k = random(H * H), v = random(H * H), o = random(H * H),
                           inter = random(I * H), out = random(H * I);
  EncoderWeights w{words.data(), zeros.data(), zeros.data(), ones.data(), zeros.data(), {}, classifier.data(),
                   zeros.data()};
  w.layers.push_back({q.data(), zeros.data(), k.data(), zeros.data(), v.data(), zeros.data(), o.data(), zeros.data(),
                      ones.data(), zeros.data(), inter.data(), zeros.data(), out.data(), zeros.data(), ones.data(),
                      zeros.data()});
  const BertEncoder exact(dims, w, Precision::kFp32);
  const BertEncoder guarded(dims, w, Precision::kAuto, true);
  if (guarded.precision() == Precision::kFp32) GTEST_SKIP() << "this CPU lacks the units";

  const std::vector<std::int32_t> clear(12, 0), unclear(12, 1);
  std::vector<float> got, want;
  exact.forward(clear.data(), clear.size(), want);
  ASSERT_GT(want[0] - want[1], 5.0f);  // word 0 leads with label 0
  exact.forward(unclear.data(), unclear.size(), want);
  for (int i = 0; i < 40; ++i) {
    guarded.forward(unclear.data(), unclear.size(), got);
    ASSERT_EQ(got, want) << "a window that needs FP32 gets FP32's logits";
  }
  const GuardStats busy = guarded.guard_stats();
  EXPECT_GT(busy.threshold, 0.0f);
  EXPECT_GT(busy.fp32_first, 20u);
  EXPECT_EQ(busy.reruns + busy.fp32_first, busy.windows);
  for (int i = 0; i < 40; ++i) guarded.forward(clear.data(), clear.size(), got);
  const GuardStats settling = guarded.guard_stats();
  for (int i = 0; i < 20; ++i) guarded.forward(clear.data(), clear.size(), got);
  const GuardStats clear_again = guarded.guard_stats();
  EXPECT_EQ(clear_again.windows, settling.windows + 20);
  EXPECT_EQ(clear_again.fp32_first, settling.fp32_first) << "the reduced pass is back";
  EXPECT_EQ(clear_again.reruns, settling.reruns);
}

// The encoder of the tests of auto's choice of path: one layer, three words. Word 0 leads
// with label 0 by about 10 (no window of it needs FP32); word 1 ties at 0; word 2, random,
// is what the guard calibrates on (its reduced logits move). `rng` goes on from where the
// weights left it.
struct ChoiceEncoder {
  static constexpr std::size_t H = 64, I = 128;
  EncoderDims dims = [] {
    EncoderDims d;
    d.vocab_size = 3, d.max_positions = 16, d.hidden = H, d.heads = 2, d.intermediate = I;
    d.layers = 1, d.labels = 3;
    return d;
  }();
  std::mt19937 rng{6};
  std::vector<float> words = std::vector<float>(3 * H), zeros = std::vector<float>(16 * H, 0.0f),
                     ones = std::vector<float>(H, 1.0f), classifier = std::vector<float>(3 * H, 0.0f);
  std::vector<float> q, k, v, o, inter, out;
  EncoderWeights w;

  ChoiceEncoder() {
    std::normal_distribution<float> small(0.0f, 0.02f);
    const auto random = [&](std::size_t n) {
      std::vector<float> r(n);
      for (float& x : r) x = small(rng);
      return r;
    };
    for (std::size_t i = 0; i < H; ++i) {
      const float sign = i % 2 ? -1.0f : 1.0f;
      words[i] = sign, words[H + i] = -sign, words[2 * H + i] = 50.0f * small(rng);
      classifier[i] = 10.0f * sign / static_cast<float>(H);
    }
    q = random(H * H), k = random(H * H), v = random(H * H), o = random(H * H);
    inter = random(I * H), out = random(H * I);
    w = EncoderWeights{words.data(), zeros.data(), zeros.data(), ones.data(), zeros.data(), {}, classifier.data(),
                       zeros.data()};
    w.layers.push_back({q.data(), zeros.data(), k.data(), zeros.data(), v.data(), zeros.data(), o.data(),
                        zeros.data(), ones.data(), zeros.data(), inter.data(), zeros.data(), out.data(), zeros.data(),
                        ones.data(), zeros.data()});
  }
  ChoiceEncoder(const ChoiceEncoder&) = delete;
  ChoiceEncoder& operator=(const ChoiceEncoder&) = delete;
};

// `auto` between bf16 and int8 changes path when the other would run windows faster: told
// that the path it runs is ten times slower than the other, it changes after
// kChoiceWindows windows that needed no FP32, and only once (and back when told the
// reverse). The repacked weights give the
// bits of weights packed for the new path at load, its FP32 windows still the fp32 bits,
// and its guard is calibrated again on the windows calibrated at load.
TEST(NerModel, AutoChangesToTheFasterGuardedPath) {
  if (!packed_kernels_available(GemmKind::kBf16) || !packed_kernels_available(GemmKind::kInt8)) {
    GTEST_SKIP() << "this CPU lacks one of the guarded paths";
  }
  ChoiceEncoder e;
  const EncoderDims& dims = e.dims;
  const EncoderWeights& w = e.w;
  const BertEncoder exact(dims, w, Precision::kFp32);
  const BertEncoder automatic(dims, w, Precision::kAuto, true);
  const Precision first = automatic.precision();
  ASSERT_TRUE(first == Precision::kBf16 || first == Precision::kInt8);
  const Precision second = first == Precision::kBf16 ? Precision::kInt8 : Precision::kBf16;
  const std::vector<std::int32_t> clear(12, 0), unclear(12, 1), calibration{2, 0, 2, 2, 0, 2, 2, 2};
  ASSERT_GT(automatic.calibrate(calibration.data(), calibration.size()), 0.0f);
  if (first == Precision::kBf16) {
    BertEncoderTestAccess::pretend_path_seconds(automatic, 10.0, 1.0, 10.0);
  } else {
    BertEncoderTestAccess::pretend_path_seconds(automatic, 1.0, 10.0, 10.0);
  }
  std::vector<float> got, want;
  for (std::uint64_t i = 0; i + 1 < BertEncoder::kChoiceWindows; ++i) automatic.forward(clear.data(), clear.size(), got);
  EXPECT_EQ(automatic.precision(), first);
  automatic.forward(clear.data(), clear.size(), got);
  ASSERT_EQ(automatic.precision(), second);
  const GuardStats changed = automatic.guard_stats();
  EXPECT_EQ(changed.switches, 1u);
  EXPECT_EQ(changed.precision, second);
  EXPECT_GT(changed.threshold, 0.0f);
  EXPECT_LT(changed.threshold, std::numeric_limits<float>::infinity()) << "calibrated again";

  const BertEncoder direct(dims, w, second, false);
  automatic.forward(clear.data(), clear.size(), got);
  direct.forward(clear.data(), clear.size(), want);
  EXPECT_EQ(got, want) << "repacked as if packed at load";
  exact.forward(unclear.data(), unclear.size(), want);
  automatic.forward(unclear.data(), unclear.size(), got);
  EXPECT_EQ(got, want) << "a window that needs FP32 gets FP32's logits";
  for (std::uint64_t i = 0; i < 2 * BertEncoder::kChoiceWindows; ++i) automatic.forward(clear.data(), clear.size(), got);
  EXPECT_EQ(automatic.guard_stats().switches, 1u) << "the faster path is kept";
  // Told the other way round, it comes back: both directions are taken.
  BertEncoderTestAccess::pretend_path_seconds(automatic, first == Precision::kBf16 ? 1.0 : 10.0,
                                              first == Precision::kBf16 ? 10.0 : 1.0, 10.0);
  for (std::uint64_t i = 0; i < BertEncoder::kChoiceWindows; ++i) automatic.forward(clear.data(), clear.size(), got);
  EXPECT_EQ(automatic.precision(), first);
  EXPECT_EQ(automatic.guard_stats().switches, 2u);
  const BertEncoder back(dims, w, first, false);
  automatic.forward(clear.data(), clear.size(), got);
  back.forward(clear.data(), clear.size(), want);
  EXPECT_EQ(got, want);
}

// The guard's threshold is set at load (the margin factor times the largest difference
// the built-in texts showed; their windows are not counted as work); with ORV_NER_GUARD=off
// nothing runs again.
TEST(NerModel, GuardCalibratesAtLoadAndCanBeTurnedOff) {
  const auto model = BertNerModel::load(snapshot_dir(), Precision::kBf16);
  if (model->precision() != Precision::kBf16) GTEST_SKIP() << "this CPU lacks the units";
  const GuardStats g = model->encoder().guard_stats();
  EXPECT_TRUE(g.guarded);
  EXPECT_GT(g.largest_difference, 0.0f);
  EXPECT_FLOAT_EQ(g.threshold, BertEncoder::kMarginFactor * g.largest_difference);
  EXPECT_EQ(g.windows, 0u);  // calibration is not counted as work
  // This model's windows all need FP32, its calibration windows too: it starts in FP32.
  model->run(reference()["cases"][0]["text"]);
  EXPECT_EQ(model->encoder().guard_stats().fp32_first, 1u);

  orv::testing::set_env("ORV_NER_GUARD", "off");
  const auto unguarded =
      BertNerModel::load(snapshot_dir(), Precision::kBf16, {}, orv::testing::recognizer_settings_from_env().guarded);
  orv::testing::unset_env("ORV_NER_GUARD");
  EXPECT_FALSE(unguarded->encoder().guard_stats().guarded);
  std::size_t texts = 0;
  for (const Json& c : reference()["cases"]) {
    const std::string text = c["text"];
    unguarded->run(text);
    model->run(text);
    ++texts;
  }
  EXPECT_EQ(unguarded->encoder().guard_stats().reruns, 0u);
  EXPECT_LE(model->encoder().guard_stats().reruns, model->encoder().guard_stats().windows);
  EXPECT_GE(model->encoder().guard_stats().windows, texts);
}

// The service's status names the precision in use and the share of windows run again,
// once the model is ready (and not before).
TEST(NerModel, StatusShowsPrecisionAndRerunShare) {
  RecognizerService service("tiny", [](RecognizerProgress&) -> std::shared_ptr<const NerComponent> {
    return BertNerModel::load(snapshot_dir(), Precision::kAuto);
  });
  EXPECT_FALSE(service.status().precision.has_value());
  const auto component = service.component();
  ASSERT_NE(component, nullptr);
  component->run(reference()["cases"][0]["text"]);
  const RecognizerStatus s = service.status();
  ASSERT_TRUE(s.precision.has_value());
  EXPECT_EQ(*s.precision, precision_name(static_cast<const BertNerModel&>(*component).precision()));
  ASSERT_TRUE(s.rerun_share.has_value());
  EXPECT_GE(*s.rerun_share, 0.0);
  EXPECT_LE(*s.rerun_share, 1.0);
}

// A load hands the linear layers over one at a time: the encoder asks for each weight
// once, gives it back before it asks for the next, and packs what it was handed as it
// packs the same weights given by pointer.
TEST(NerModel, LinearLayersArePackedOneAtATime) {
  EncoderDims dims;
  dims.vocab_size = 8, dims.max_positions = 16, dims.hidden = 64, dims.heads = 2, dims.intermediate = 96;
  dims.layers = 2, dims.labels = 3;
  const std::size_t H = dims.hidden, I = dims.intermediate;
  std::mt19937 rng(9);
  std::normal_distribution<float> small(0.0f, 0.05f);
  const auto random = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = small(rng);
    return v;
  };
  const std::vector<float> words = random(8 * H), positions = random(16 * H), zeros(I, 0.0f), ones(H, 1.0f),
                           classifier = random(3 * H);
  std::vector<std::vector<float>> linears;  // by layer, in LinearPart order
  EncoderWeights given{words.data(), positions.data(), zeros.data(), ones.data(), zeros.data(), {},
                       classifier.data(), zeros.data()};
  for (std::size_t l = 0; l < dims.layers; ++l) {
    for (const std::size_t n : {H * H, H * H, H * H, H * H, I * H, H * I}) linears.push_back(random(n));
    const std::size_t b = 6 * l;
    given.layers.push_back({linears[b].data(), zeros.data(), linears[b + 1].data(), zeros.data(),
                            linears[b + 2].data(), zeros.data(), linears[b + 3].data(), zeros.data(), ones.data(),
                            zeros.data(), linears[b + 4].data(), zeros.data(), linears[b + 5].data(), zeros.data(),
                            ones.data(), zeros.data()});
  }
  struct Source final : LinearWeightSource {
    const std::vector<std::vector<float>>* linears = nullptr;
    int held = 0, most_held = 0, asked = 0;
    std::vector<std::pair<std::size_t, LinearPart>> order;
    const float* acquire(std::size_t layer, LinearPart part) override {
      most_held = std::max(most_held, ++held);
      ++asked;
      order.emplace_back(layer, part);
      return (*linears)[6 * layer + static_cast<std::size_t>(part)].data();
    }
    void release(std::size_t layer, LinearPart part) override {
      --held;
      EXPECT_EQ(order.back(), std::make_pair(layer, part)) << "the weight given back is the one held";
    }
  };
  for (const Precision p : {Precision::kFp32, Precision::kBf16, Precision::kInt8}) {
    Source source;
    source.linears = &linears;
    EncoderWeights streamed = given;
    for (LayerWeights& l : streamed.layers) l.query_w = l.key_w = l.value_w = l.attn_out_w = l.inter_w = l.out_w = nullptr;
    streamed.linear_source = &source;
    const BertEncoder from_pointers(dims, given, p, true);
    const BertEncoder from_source(dims, streamed, p, true);
    SCOPED_TRACE(precision_name(from_source.precision()));
    EXPECT_EQ(source.asked, 6 * static_cast<int>(dims.layers));
    EXPECT_EQ(source.most_held, 1);
    EXPECT_EQ(source.held, 0);
    const std::vector<std::int32_t> ids{0, 3, 5, 7, 1, 2};
    std::vector<float> a, b;
    from_pointers.forward(ids.data(), ids.size(), a);
    from_source.forward(ids.data(), ids.size(), b);
    EXPECT_EQ(a, b);
  }
}

// A made-up encoder whose heads are 32 wide, as bert-base's are a multiple of: where the
// kernels allow it, its keys and values go into their panels straight from the Q/K/V
// product, which a packed pass does per sequence instead.
struct WideHeadEncoder {
  EncoderDims dims;
  std::vector<std::vector<float>> tensors;
  EncoderWeights weights{};

  WideHeadEncoder() {
    dims.vocab_size = 32, dims.max_positions = 64, dims.hidden = 64, dims.heads = 2, dims.intermediate = 96;
    dims.layers = 2, dims.labels = 5;
    const std::size_t H = dims.hidden, I = dims.intermediate;
    std::mt19937 rng(31);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    const auto random = [&](std::size_t n) {
      std::vector<float> v(n);
      for (float& x : v) x = normal(rng);
      return tensors.emplace_back(std::move(v)).data();
    };
    tensors.reserve(64);
    weights.word_embeddings = random(dims.vocab_size * H);
    weights.position_embeddings = random(dims.max_positions * H);
    weights.token_type_row = random(H);
    weights.embed_norm_g = random(H);
    weights.embed_norm_b = random(H);
    for (std::size_t l = 0; l < dims.layers; ++l) {
      weights.layers.push_back({random(H * H), random(H), random(H * H), random(H), random(H * H), random(H),
                                random(H * H), random(H), random(H), random(H), random(I * H), random(I),
                                random(H * I), random(H), random(H), random(H)});
    }
    weights.classifier_w = random(dims.labels * H);
    weights.classifier_b = random(dims.labels);
  }
};

// Sequences of every length from 1 to `longest`, then as many of random lengths, in a
// random order, of random ids from [first, vocab).
std::vector<std::vector<std::int32_t>> mixed_sequences(std::size_t longest, std::size_t vocab, std::int32_t first,
                                                       unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::int32_t>> out;
  for (std::size_t i = 0; i < 2 * longest; ++i) {
    const std::size_t len = i < longest ? i + 1 : 1 + rng() % longest;
    std::vector<std::int32_t> ids(len);
    for (auto& id : ids) id = first + static_cast<std::int32_t>(rng() % (vocab - static_cast<std::size_t>(first)));
    out.push_back(std::move(ids));
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// forward_each on the sequences (capacity as given) against forward() on each alone:
// how many sequences' logits differ in any bit.
std::size_t packed_differ_from_alone(const BertEncoder& packed, const BertEncoder& alone,
                                     const std::vector<std::vector<std::int32_t>>& seqs, std::size_t capacity) {
  std::vector<std::int32_t> ids;
  std::vector<std::size_t> lengths;
  for (const auto& s : seqs) {
    ids.insert(ids.end(), s.begin(), s.end());
    lengths.push_back(s.size());
  }
  std::vector<float> all, one;
  packed.forward_each(ids.data(), lengths, all, capacity);
  const std::size_t C = packed.dims().labels;
  EXPECT_EQ(all.size(), ids.size() * C);
  std::size_t differing = 0, row = 0;
  for (const auto& s : seqs) {
    alone.forward(s.data(), s.size(), one);
    differing += one.size() != s.size() * C ||
                 std::memcmp(one.data(), all.data() + row * C, one.size() * sizeof(float)) != 0;
    row += s.size();
  }
  return differing;
}

// Short sequences packed into shared passes, each attending to itself alone, get the bits
// of their passes alone: in FP32 (on the test model and on wide heads), and with bf16's
// and int8's reduced products unguarded (their logits as the reduced pass makes them),
// on every kernel family the test runs are given, at full capacity and at a capacity
// that leaves a pass room for one or two of them.
TEST(NerModel, PackedSequencesGetTheBitsOfEachAlone) {
  {
    SCOPED_TRACE("test model, fp32");
    const BertEncoder& e = tiny_model().encoder();
    const auto seqs = mixed_sequences(e.dims().max_positions, tiny_model().tokenizer().vocab_size(), 0, 41);
    EXPECT_EQ(packed_differ_from_alone(e, e, seqs, 0), 0u);
    EXPECT_EQ(packed_differ_from_alone(e, e, seqs, e.dims().max_positions / 2 + 3), 0u);
  }
  for (const Precision p : {Precision::kBf16, Precision::kInt8}) {
    const auto model = BertNerModel::load(snapshot_dir(), p, {}, false);
    if (model->precision() != p) continue;  // this CPU lacks the units
    SCOPED_TRACE(std::string("test model, ") + precision_name(p));
    const BertEncoder& e = model->encoder();
    const auto seqs = mixed_sequences(e.dims().max_positions, model->tokenizer().vocab_size(), 0, 42);
    EXPECT_EQ(packed_differ_from_alone(e, e, seqs, 0), 0u);
  }
  const WideHeadEncoder made;
  for (const Precision p : {Precision::kFp32, Precision::kBf16, Precision::kInt8}) {
    const BertEncoder e(made.dims, made.weights, p, false);
    if (e.precision() != p) continue;  // this CPU lacks the units
    SCOPED_TRACE(std::string("wide heads, ") + precision_name(p));
    const auto seqs = mixed_sequences(made.dims.max_positions, made.dims.vocab_size, 0, 43);
    EXPECT_EQ(packed_differ_from_alone(e, e, seqs, 0), 0u);
    EXPECT_EQ(packed_differ_from_alone(e, e, seqs, 37), 0u);
  }
}

// Guarded, the packed passes' sequences are decided one window at a time as alone: two
// loads of the test model (whose margins are narrow: many windows run again, and with
// FP32 alone allowed, the guard soon runs FP32 alone), one given the sequences packed in
// batches, the other each alone in the same order, end with the same logits bit for bit
// and the same guard: windows, re-runs, FP32-alone windows, largest difference.
TEST(NerModel, PackedGuardDecidesEachSequenceAsAlone) {
  const auto seqs = mixed_sequences(tiny_model().encoder().dims().max_positions,
                                    tiny_model().tokenizer().vocab_size(), 5, 47);
  for (const Precision p : {Precision::kAuto, Precision::kBf16, Precision::kInt8}) {
    for (const bool fp32_first : {true, false}) {
      const auto packed = BertNerModel::load(snapshot_dir(), p), alone = BertNerModel::load(snapshot_dir(), p);
      if (packed->precision() == Precision::kFp32) continue;  // this CPU lacks the units
      // `auto` times its two paths at load: two loads may choose differently.
      if (packed->precision() != alone->precision()) continue;
      SCOPED_TRACE(std::string(precision_name(p)) + ": " + precision_name(packed->precision()) +
                   (fp32_first ? "" : ", reduced pass held on"));
      BertEncoderTestAccess::allow_fp32_first(packed->encoder(), fp32_first);
      BertEncoderTestAccess::allow_fp32_first(alone->encoder(), fp32_first);
      std::size_t differing = 0;
      for (std::size_t b = 0; b < seqs.size(); b += 25) {
        const std::vector batch(seqs.begin() + static_cast<std::ptrdiff_t>(b),
                                seqs.begin() + static_cast<std::ptrdiff_t>(std::min(seqs.size(), b + 25)));
        differing += packed_differ_from_alone(packed->encoder(), alone->encoder(), batch, 0);
      }
      EXPECT_EQ(differing, 0u);
      const GuardStats a = packed->encoder().guard_stats(), b = alone->encoder().guard_stats();
      EXPECT_EQ(a.windows, seqs.size());
      EXPECT_EQ(a.windows, b.windows);
      EXPECT_EQ(a.reruns, b.reruns);
      EXPECT_EQ(a.fp32_first, b.fp32_first);
      EXPECT_EQ(a.largest_difference, b.largest_difference);
      EXPECT_GT(fp32_first ? a.fp32_first : a.reruns, 0u) << "the guard ran windows again";
    }
  }
}

// `auto` changing path in the middle of a packed call goes on as alone: the sequences
// after the change get the new path's reduced logits. Mostly clear sequences and some
// that tie (the encoder of AutoChangesToTheFasterGuardedPath), told that the path in use
// is ten times slower, in one call against each alone.
TEST(NerModel, PackedAutoChangesPathWhereAloneWould) {
  if (!packed_kernels_available(GemmKind::kBf16) || !packed_kernels_available(GemmKind::kInt8)) {
    GTEST_SKIP() << "this CPU lacks one of the guarded paths";
  }
  ChoiceEncoder e;
  const EncoderDims& dims = e.dims;
  const EncoderWeights& w = e.w;
  std::mt19937& rng = e.rng;
  // `auto` times its two paths at construction: both start on the same one.
  const BertEncoder alone(dims, w, Precision::kAuto, true);
  std::optional<BertEncoder> made;
  for (int attempt = 0; attempt < 20 && (!made || made->precision() != alone.precision()); ++attempt) {
    made.emplace(dims, w, Precision::kAuto, true);
  }
  if (made->precision() != alone.precision()) GTEST_SKIP() << "the two paths' timings keep changing";
  const BertEncoder& packed = *made;
  const std::vector<std::int32_t> calibration{2, 0, 2, 2, 0, 2, 2, 2};
  for (const BertEncoder* e : {&packed, &alone}) {
    e->calibrate(calibration.data(), calibration.size());
    const bool bf16 = e->precision() == Precision::kBf16;
    BertEncoderTestAccess::pretend_path_seconds(*e, bf16 ? 10.0 : 1.0, bf16 ? 1.0 : 10.0, 10.0);
  }
  std::vector<std::vector<std::int32_t>> seqs;
  for (std::size_t i = 0; i < 3 * BertEncoder::kChoiceWindows; ++i) {
    seqs.emplace_back(1 + rng() % dims.max_positions, rng() % 10 == 0 ? 1 : 0);
    if (rng() % 4 == 0) seqs.back()[0] = 2;
  }
  EXPECT_EQ(packed_differ_from_alone(packed, alone, seqs, 0), 0u);
  EXPECT_GE(packed.guard_stats().switches, 1u);
  EXPECT_EQ(packed.guard_stats().switches, alone.guard_stats().switches);
  EXPECT_EQ(packed.guard_stats().reruns, alone.guard_stats().reruns);
  EXPECT_EQ(packed.precision(), alone.precision());
}

TEST(NerModel, PrecisionNamesAndSetting) {
  EXPECT_EQ(parse_precision("FP32"), Precision::kFp32);
  EXPECT_EQ(parse_precision("bf16"), Precision::kBf16);
  EXPECT_EQ(parse_precision("int8"), Precision::kInt8);
  EXPECT_EQ(parse_precision("auto"), Precision::kAuto);
  EXPECT_EQ(parse_precision("fp64"), Precision::kAuto);
  EXPECT_EQ(BertNerModel::load(snapshot_dir(), Precision::kFp32)->precision(), Precision::kFp32);
}

TEST(NerModel, ComponentFromFolderPathRunsTheModel) {
  // Exact scores need the FP32 path, which the setting forces.
  orv::testing::set_env("ORV_NER_PRECISION", "fp32");
  const auto component = load_ner_component(snapshot_dir().string(), orv::testing::recognizer_settings_from_env());
  orv::testing::unset_env("ORV_NER_PRECISION");
  ASSERT_NE(component, nullptr);
  const Json& c = reference()["cases"][0];
  expect_records(component->run(c["text"]), c["records"], c["text"]);
}

}  // namespace
}  // namespace orv::ner
