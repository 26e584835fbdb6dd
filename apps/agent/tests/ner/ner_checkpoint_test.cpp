// The PyTorch checkpoint reader: the fixture's pytorch_model.bin (written by torch.save)
// gives the same model as its safetensors twin, and hostile or broken checkpoints are
// refused without a crash and without running anything.
#include "ner/model/bert_ner.h"
#include "ner/checkpoint/model_format_error.h"
#include "ner/checkpoint/pytorch_checkpoint.h"
#include "ner/checkpoint/safetensors_file.h"
#include "support/compute_env.h"
#include "support/ner_test_support.h"
#include "support/checkpoint_images.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace orv::ner {
namespace {

using namespace orv::ner::testing;
using namespace orv::testing::checkpoint;

fs::path twin_path() { return fixture_dir() / "pytorch" / "pytorch_model.bin"; }

// A folder with the fixture's text files and the checkpoint in place of model.safetensors.
fs::path pytorch_model_dir(const TempDir& tmp) {
  for (const char* f : {"config.json", "tokenizer_config.json", "vocab.txt"}) {
    fs::copy_file(snapshot_dir() / f, tmp.path() / f);
  }
  fs::copy_file(twin_path(), tmp.path() / "pytorch_model.bin");
  return tmp.path();
}

TEST(PytorchCheckpoint, HoldsExactlyTheTensorsOfItsSafetensorsTwin) {
  const SafetensorsFile st(snapshot_dir() / "model.safetensors");
  const PytorchCheckpoint pt(twin_path());
  EXPECT_EQ(pt.tensor_count(), st.tensor_count() + 1);  // + position_ids
  const Json& header = [] {
    static Json h;
    const std::string bytes = read_file(snapshot_dir() / "model.safetensors");
    std::uint64_t n = 0;
    std::memcpy(&n, bytes.data(), 8);
    h = Json::parse(bytes.substr(8, n));
    return std::cref(h);
  }();
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    const TensorView* a = st.find(name);
    const TensorView* b = pt.find(name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->dtype, Dtype::kF32);
    EXPECT_EQ(a->shape, b->shape) << name;
    ASSERT_EQ(a->byte_size, b->byte_size) << name;
    EXPECT_EQ(std::memcmp(a->data, b->data, a->byte_size), 0) << name;
  }
  const TensorView* ids = pt.find("bert.embeddings.position_ids");
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->dtype, Dtype::kI64);
  EXPECT_EQ(ids->shape, (std::vector<std::uint64_t>{1, 40}));
  std::int64_t last = 0;
  std::memcpy(&last, ids->data + 39 * 8, 8);
  EXPECT_EQ(last, 39);
}

TEST(PytorchCheckpoint, ModelFromTheCheckpointGivesIdenticalResults) {
  TempDir tmp;
  const auto from_pt = BertNerModel::load(pytorch_model_dir(tmp));
  const auto from_st = BertNerModel::load(snapshot_dir());
  for (const Json& c : reference()["cases"]) {
    const std::string text = c["text"];
    std::vector<std::int32_t> ids = {2};  // [CLS]
    for (const Json& p : c["pieces"]) {
      if (ids.size() == 39) break;
      ids.push_back(p[0].get<std::int32_t>());
    }
    ids.push_back(3);  // [SEP]
    EXPECT_EQ(from_pt->logits(ids), from_st->logits(ids)) << text;
    const auto a = from_pt->run(text), b = from_st->run(text);
    ASSERT_EQ(a.size(), b.size()) << text;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].entity_group, b[i].entity_group);
      EXPECT_EQ(a[i].word, b[i].word);
      EXPECT_EQ(a[i].score, b[i].score);
    }
  }
}

// ---- hand-made checkpoints ------------------------------------------------------------

std::string floats(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const float f = static_cast<float>(i) + 0.5f;
    out.append(reinterpret_cast<const char*>(&f), 4);
  }
  return out;
}

std::unique_ptr<PytorchCheckpoint> read_bytes(const std::string& bytes) {
  return PytorchCheckpoint::from_bytes(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
}

TEST(PytorchCheckpoint, HandMadeCheckpointReadsInPlaceOrInflated) {
  for (const bool deflate : {false, true}) {
    const std::string zip = make_zip({{"archive/data.pkl", state_dict_pickle({TensorSpec{}}), deflate},
                                      {"archive/byteorder", "little"},
                                      {"archive/data/0", floats(6), deflate}});
    const auto c = read_bytes(zip);
    const TensorView* w = c->find("w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->shape, (std::vector<std::uint64_t>{2, 3}));
    float last = 0;
    std::memcpy(&last, w->data + 20, 4);
    EXPECT_EQ(last, 5.5f);
    const bool in_place = w->data >= reinterpret_cast<const std::byte*>(zip.data()) &&
                          w->data < reinterpret_cast<const std::byte*>(zip.data() + zip.size());
    EXPECT_EQ(in_place, !deflate);
  }
}

TEST(PytorchCheckpoint, ForeignGlobalsAreRefusedAndNeverRun) {
  TempDir tmp;
  const fs::path marker = tmp.path() / "ran";
  const std::string command = "touch " + marker.string();
  // The classic payload: os.system("touch ...") through GLOBAL and REDUCE.
  const std::string payloads[] = {
      "\x80\x02" "cos\nsystem\n(" + text_op(command) + "tR.",
      "\x80\x02" "cposix\nsystem\n" + text_op(command) + "\x85R.",
      "\x80\x04" + text_op("builtins") + text_op("eval") + "\x93" + text_op("__import__('os')") + "\x85R.",
      "\x80\x02" "ctorch\nload\n)R.",
      "\x80\x02" "ccollections\ndefaultdict\n)R.",
      "\x80\x02" "ctorch._utils\n_rebuild_tensor_v2\n" "ctorch\nFloatStorage\n" ")R.",  // a storage called
  };
  for (const std::string& pickle : payloads) {
    const std::string zip = make_zip({{"archive/data.pkl", pickle}});
    EXPECT_THROW(read_bytes(zip), ModelFormatError) << pickle;
  }
  EXPECT_FALSE(fs::exists(marker));
}

// What the reader names as the reason for each refusal below.
std::string expected_reason(const std::string& why) {
  static const std::map<std::string, std::string> kReasons = {
      {"storage entry smaller than the pickle says", "storage size"},
      {"storage entry larger than the pickle says", "storage size"},
      {"tensor reaches past its storage", "past its storage"},
      {"offset past the storage", "past its storage"},
      {"strides not contiguous", "not contiguous"},
      {"storage without its entry", "storage without data"},
      {"unknown storage class", "global"},
      {"storage key that is a path", "storage key"},
      {"big-endian data", "big-endian"},
      {"no data.pkl", "no data.pkl"},
      {"a list, not a dictionary", "not a dictionary"},
      {"pickle cut short", "ends early"},
      {"memo entry never stored", "memo"},
      {"not a ZIP archive", "not a ZIP"},
      {"empty file", "not a ZIP"},
      {"overlapping entries", "overlap"},
      {"CRC mismatch", "CRC"},
  };
  return kReasons.at(why);
}

TEST(PytorchCheckpoint, MalformedCheckpointsAreRefused) {
  const std::string good_pickle = state_dict_pickle({TensorSpec{}});
  auto with = [](auto change) {
    TensorSpec t;
    change(t);
    return state_dict_pickle({t});
  };
  struct Case {
    const char* why;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"storage entry smaller than the pickle says",
       make_zip({{"a/data.pkl", with([](TensorSpec& t) { t.storage_numel = 7; })}, {"a/data/0", floats(6)}})},
      {"storage entry larger than the pickle says", make_zip({{"a/data.pkl", good_pickle}, {"a/data/0", floats(7)}})},
      {"tensor reaches past its storage",
       make_zip({{"a/data.pkl", with([](TensorSpec& t) { t.size = {3, 3}; t.stride = {3, 1}; })}, {"a/data/0", floats(6)}})},
      {"offset past the storage",
       make_zip({{"a/data.pkl", with([](TensorSpec& t) { t.offset = 1; })}, {"a/data/0", floats(6)}})},
      {"strides not contiguous",
       make_zip({{"a/data.pkl", with([](TensorSpec& t) { t.stride = {1, 2}; })}, {"a/data/0", floats(6)}})},
      {"storage without its entry", make_zip({{"a/data.pkl", good_pickle}})},
      {"unknown storage class",
       make_zip({{"a/data.pkl", with([](TensorSpec& t) { t.storage_class = "DoubleStorage"; })}, {"a/data/0", floats(12)}})},
      {"storage key that is a path",
       make_zip({{"a/data.pkl", with([](TensorSpec& t) { t.key = "../0"; })}, {"a/data/0", floats(6)}})},
      {"big-endian data",
       make_zip({{"a/data.pkl", good_pickle}, {"a/byteorder", "big"}, {"a/data/0", floats(6)}})},
      {"no data.pkl", make_zip({{"a/data/0", floats(6)}})},
      {"a list, not a dictionary", make_zip({{"a/data.pkl", "\x80\x02]."}})},
      {"pickle cut short", make_zip({{"a/data.pkl", good_pickle.substr(0, good_pickle.size() / 2)}, {"a/data/0", floats(6)}})},
      {"memo entry never stored", make_zip({{"a/data.pkl", "\x80\x02h\x05."}})},
      {"not a ZIP archive", "hello, this is not a checkpoint"},
      {"empty file", ""},
  };
  // Two entries whose bytes overlap: the second local header sits inside the first's data.
  {
    std::string inner;
    le(inner, 0x04034b50, 4); le(inner, 20, 2); le(inner, 0, 2); le(inner, 0, 2); le(inner, 0, 4);
    le(inner, 0, 4); le(inner, 0, 4); le(inner, 0, 4); le(inner, 8, 2); le(inner, 0, 2);
    inner += "a/data/1";
    std::string zip = make_zip({{"a/data.pkl", good_pickle}, {"a/data/0", inner + floats(6).substr(inner.size() % 24)}});
    const std::size_t first_data = zip.find(inner);
    // A central entry for a/data/1 pointing into a/data/0, spliced into the directory.
    std::string central;
    le(central, 0x02014b50, 4); le(central, 20, 2); le(central, 20, 2); le(central, 0, 2); le(central, 0, 2);
    le(central, 0, 4); le(central, 0, 4); le(central, 0, 4); le(central, 0, 4); le(central, 8, 2);
    le(central, 0, 2); le(central, 0, 2); le(central, 0, 2); le(central, 0, 2); le(central, 0, 4);
    le(central, first_data, 4);
    central += "a/data/1";
    const std::size_t end = zip.size() - 22;
    std::string patched = zip.substr(0, end) + central + zip.substr(end);
    // The end record: one more entry, a longer directory.
    const std::size_t e = patched.size() - 22;
    auto put = [&](std::size_t at, std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) patched[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::uint64_t count = 0, cd_size = 0;
    for (int i = 0; i < 2; ++i) count |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(patched[e + 10 + i])) << (8 * i);
    for (int i = 0; i < 4; ++i) cd_size |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(patched[e + 12 + i])) << (8 * i);
    put(e + 8, count + 1, 2);
    put(e + 10, count + 1, 2);
    put(e + 12, cd_size + central.size(), 4);
    cases.push_back({"overlapping entries", patched});
  }
  // A CRC that does not match the pickle.
  {
    std::string zip = make_zip({{"a/data.pkl", good_pickle}, {"a/data/0", floats(6)}});
    zip[14] = static_cast<char>(zip[14] ^ 1);  // local header CRC (not read)
    const std::size_t cd = zip.find("PK\x01\x02");
    zip[cd + 16] = static_cast<char>(zip[cd + 16] ^ 1);
    cases.push_back({"CRC mismatch", zip});
  }
  for (const Case& c : cases) {
    try {
      read_bytes(c.bytes);
      ADD_FAILURE() << c.why;
    } catch (const ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(expected_reason(c.why)), std::string::npos) << c.why << ": " << e.what();
    }
  }
}

TEST(PytorchCheckpoint, EveryTruncationOfTheFixtureIsRefused) {
  const std::string bytes = read_file(twin_path());
  for (std::size_t n = 0; n < bytes.size(); n += 97) {
    EXPECT_THROW(read_bytes(bytes.substr(0, n)), ModelFormatError) << n;
  }
  EXPECT_NE(read_bytes(bytes), nullptr);
}

TEST(PytorchCheckpoint, LegacyFormatIsNamedAsSuch) {
  // The format before PyTorch 1.6: a pickled magic number, no ZIP archive.
  EXPECT_THROW(read_bytes(std::string("\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19.", 15)),
               LegacyCheckpointError);
}

// ---- bounds: what a hostile checkpoint may cost ------------------------------------------

std::unique_ptr<PytorchCheckpoint> read_bytes(const std::string& bytes, const LoadLimits& limits) {
  return PytorchCheckpoint::from_bytes(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(), limits);
}

// Small files that once cost gigabytes or many seconds, and pickles just past each of
// the unpickler's caps (2^18 memo entries and stack values, 2^20 pushes). What a refusal
// costs in memory and time is measured by the checkpoint_refusal benchmark.
TEST(PytorchCheckpoint, HostileCheckpointsAreRefusedAtTheirBound) {
  constexpr std::size_t kCap = std::size_t{1} << 18;
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto pickle_only = [](const std::string& pickle) { return make_zip({{"a/data.pkl", pickle}}); };
  const std::string get0("h\0", 2), append_get0("ah\0", 3);
  // The reason a file is refused for, "" when it is read.
  auto refusal = [](const std::string& bytes) -> std::string {
    try {
      read_bytes(bytes);
      return "";
    } catch (const ModelFormatError& e) {
      return e.what();
    }
  };
  struct Case {
    const char* why;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"64 million memo opcodes in 65 KB", memo_flood_checkpoint(), "entry too large"},
      {"a memo entry past the cap", pickle_only("\x80\x02N" + std::string(kCap + 1, '\x94') + "."), "memo too large"},
      {"a memo refilled under new keys",
       pickle_only("\x80\x02N" + [&] {
         std::string ops;
         for (std::uint32_t k = 0; k <= kCap; ++k) ops += "r" + std::string(reinterpret_cast<const char*>(&k), 4);
         return ops;
       }() + "."),
       "memo too large"},
      {"a stack past the cap", pickle_only("\x80\x02N\x94" + repeat(get0, kCap + 1) + "."), "stack too deep"},
      {"one value appended a million times", pickle_only("\x80\x02]N\x94" + repeat(append_get0, 4 * kCap) + "a."),
       "pickle too large"},
      {"a 6-byte entry that inflates on to a gigabyte", endless_entry_checkpoint(), "wrong size"},
  };
  for (const Case& c : cases) EXPECT_NE(refusal(c.bytes).find(c.reason), std::string::npos) << c.why;
  // The deepest stack and the fullest memo the caps allow are still read.
  EXPECT_NE(refusal(pickle_only("\x80\x02N\x94" + repeat(get0, kCap - 1) + ".")).find("values left on the stack"),
            std::string::npos);
  EXPECT_EQ(refusal(pickle_only("\x80\x02}" + std::string(kCap, '\x94') + ".")), "");
}

TEST(PytorchCheckpoint, StoragesMayNotExceedTheirBound) {
  // Two storages of 24 bytes each, one stored and one deflated: the bound counts both.
  TensorSpec a, b;
  b.name = "v";
  b.key = "1";
  const std::string zip = make_zip({{"a/data.pkl", state_dict_pickle({a, b})},
                                    {"a/data/0", floats(6)},
                                    {"a/data/1", floats(6), true}});
  LoadLimits limits;
  limits.max_storage_bytes = 48;
  EXPECT_NE(read_bytes(zip, limits)->find("v"), nullptr);
  limits.max_storage_bytes = 47;
  EXPECT_THROW(read_bytes(zip, limits), ModelFormatError);

  // 3 GiB from 3 MB: refused before a byte is inflated.
  limits.max_storage_bytes = 64 << 20;
  const std::string huge = huge_storage_checkpoint();
  EXPECT_LT(huge.size(), 4u << 20);
  try {
    read_bytes(huge, limits);
    ADD_FAILURE() << "3 GiB storage read";
  } catch (const ModelFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than the model needs"), std::string::npos) << e.what();
  }
}

// In a model folder the bound comes from config.json: the fixture's tiny config allows
// nothing near 3 GiB, and the memo flood is refused there too.
TEST(PytorchCheckpoint, LoaderRefusesHostileCheckpointsByItsConfig) {
  const std::pair<std::string, const char*> cases[] = {
      {huge_storage_checkpoint(), "larger than the model needs"},
      {memo_flood_checkpoint(), "entry too large"},
      {endless_entry_checkpoint(), "wrong size"},
  };
  for (const auto& [bytes, reason] : cases) {
    TempDir tmp;
    const fs::path dir = pytorch_model_dir(tmp);
    write_file(dir / "pytorch_model.bin", bytes);
    try {
      BertNerModel::load(dir);
      ADD_FAILURE() << reason;
    } catch (const ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

// The stop is asked before every tensor: a load told to stop at the n-th question ends
// there with LoadStopped, whatever the format, and one never told loads whole.
TEST(BertNerLoad, StopIsAskedBetweenTensors) {
  TempDir tmp;
  const fs::path pytorch = pytorch_model_dir(tmp);
  for (const fs::path& dir : {snapshot_dir(), pytorch}) {
    int asked = 0;
    const auto model = BertNerModel::load(dir, Precision::kFp32, [&] {
      ++asked;
      return false;
    });
    ASSERT_NE(model, nullptr);
    const int tensors = static_cast<int>(5 + 16 * model->encoder().dims().layers + 2);
    EXPECT_GE(asked, tensors) << dir;
    for (const int at : {1, 2, tensors / 2, asked}) {
      int n = 0;
      EXPECT_THROW(BertNerModel::load(dir, Precision::kFp32, [&] { return ++n >= at; }), LoadStopped)
          << dir << " at " << at;
      EXPECT_EQ(n, at);
    }
  }
}

}  // namespace
}  // namespace orv::ner
