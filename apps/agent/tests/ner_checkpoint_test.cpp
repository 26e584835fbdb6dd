// The PyTorch checkpoint reader: the fixture's pytorch_model.bin (written by torch.save)
// gives the same model as its safetensors twin, and hostile or broken checkpoints are
// refused without a crash and without running anything.
#include "ner/model/bert_ner.h"
#include "ner/checkpoint/model_format_error.h"
#include "ner/checkpoint/pytorch_checkpoint.h"
#include "ner/checkpoint/safetensors_file.h"
#include "ner_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace orv::ner {
namespace {

using namespace orv::ner::testing;

// Checks the checkpoint reader from three sides. The fixture is read next to its safetensors form
// and compared byte for byte, then result for result through BertNerModel. After that make_zip and
// state_dict_pickle build small archives in memory, and read_bytes hands them to the reader, which
// has to throw ModelFormatError with the expected words in its text. The bounds are tested on both
// sides, just within and just past each limit, and the last test counts the stop questions of a
// whole load to know where to interrupt the next ones.
fs::path twin_path() { return fixture_dir() / "pytorch" / "pytorch_model.bin"; }

// A folder with the fixture's text files and the checkpoint in place of model.safetensors.
fs::path pytorch_model_dir(const TempDir& tmp) {
  // model.safetensors is left out on purpose: with only pytorch_model.bin in the folder, the
  // weights can come from nowhere else.
  for (const char* f : {"config.json", "tokenizer_config.json", "vocab.txt"}) {
    fs::copy_file(snapshot_dir() / f, tmp.path() / f);
  }
  fs::copy_file(twin_path(), tmp.path() / "pytorch_model.bin");
  // The path is the TempDir's own folder, so a test has to keep tmp in scope for as long as it
  // loads from it.
  return tmp.path();
}

TEST(PytorchCheckpoint, HoldsExactlyTheTensorsOfItsSafetensorsTwin) {
  const SafetensorsFile st(snapshot_dir() / "model.safetensors");
  const PytorchCheckpoint pt(twin_path());
  EXPECT_EQ(pt.tensor_count(), st.tensor_count() + 1);  // + position_ids
  // The lambda returns a reference wrapper to its static h, so header still refers to a living
  // object after the call. With a plain local it would dangle.
  const Json& header = [] {
    static Json h;
    const std::string bytes = read_file(snapshot_dir() / "model.safetensors");
    std::uint64_t n = 0;
    // A safetensors file opens with the length of its JSON header as 8 little-endian bytes. The
    // header text follows at byte 8 and is n bytes long.
    std::memcpy(&n, bytes.data(), 8);
    h = Json::parse(bytes.substr(8, n));
    return std::cref(h);
  }();
  for (const auto& [name, entry] : header.items()) {
    // This key holds free text about the file and is not a tensor, so neither reader has a view
    // for it.
    if (name == "__metadata__") continue;
    const TensorView* a = st.find(name);
    const TensorView* b = pt.find(name);
    // Fatal, because b is dereferenced right below. The name comes from the safetensors file's own
    // header, so only the checkpoint can lack it.
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->dtype, Dtype::kF32);
    EXPECT_EQ(a->shape, b->shape) << name;
    // The sizes must agree before the memcmp, which reads a->byte_size bytes from both views.
    ASSERT_EQ(a->byte_size, b->byte_size) << name;
    EXPECT_EQ(std::memcmp(a->data, b->data, a->byte_size), 0) << name;
  }
  const TensorView* ids = pt.find("bert.embeddings.position_ids");
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->dtype, Dtype::kI64);
  EXPECT_EQ(ids->shape, (std::vector<std::uint64_t>{1, 40}));
  std::int64_t last = 0;
  // The 40 positions are 8 bytes each, so the last one starts at byte 312. Positions count from 0,
  // which makes its value 39.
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
      // Leaves room for the closing token: one opening id and at most 38 pieces make 39, and [SEP]
      // makes 40, the number of positions the fixture has.
      if (ids.size() == 39) break;
      ids.push_back(p[0].get<std::int32_t>());
    }
    ids.push_back(3);  // [SEP]
    // Compared exactly, without a tolerance: equal weight bytes put through the same arithmetic
    // must give equal floats.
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

void le(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
};

// A ZIP archive as PyTorch writes it (stored entries unless asked otherwise).
std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    std::string body = e.data;
    if (e.deflate) {
      z_stream z{};
      deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      std::string packed(deflateBound(&z, e.data.size()), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
      z.avail_in = static_cast<uInt>(e.data.size());
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, Z_FINISH);
      packed.resize(z.total_out);
      deflateEnd(&z);
      body = packed;
    }
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint64_t offset = out.size();
    const int method = e.deflate ? 8 : 0;
    le(out, 0x04034b50, 4); le(out, 20, 2); le(out, 0, 2); le(out, method, 2); le(out, 0, 4);
    le(out, crc, 4); le(out, body.size(), 4); le(out, e.data.size(), 4);
    le(out, e.name.size(), 2); le(out, 0, 2);
    out += e.name + body;
    le(central, 0x02014b50, 4); le(central, 20, 2); le(central, 20, 2); le(central, 0, 2);
    le(central, method, 2); le(central, 0, 4); le(central, crc, 4); le(central, body.size(), 4);
    le(central, e.data.size(), 4); le(central, e.name.size(), 2); le(central, 0, 2); le(central, 0, 2);
    le(central, 0, 2); le(central, 0, 2); le(central, 0, 4); le(central, offset, 4);
    central += e.name;
  }
  const std::uint64_t cd = out.size();
  out += central;
  le(out, 0x06054b50, 4); le(out, 0, 2); le(out, 0, 2); le(out, entries.size(), 2);
  le(out, entries.size(), 2); le(out, central.size(), 4); le(out, cd, 4); le(out, 0, 2);
  return out;
}

std::string text_op(const std::string& s) {
  std::string out = "X";
  le(out, s.size(), 4);
  return out + s;
}
std::string int_op(std::uint32_t v) {
  std::string out = "J";
  le(out, v, 4);
  return out;
}
std::string tuple_op(const std::vector<std::uint32_t>& items) {
  std::string out = "(";
  for (auto i : items) out += int_op(i);
  return out + "t";
}

struct TensorSpec {
  std::string name = "w";
  std::string storage_class = "FloatStorage";
  std::string key = "0";
  std::uint32_t storage_numel = 6;
  std::uint32_t offset = 0;
  std::vector<std::uint32_t> size = {2, 3};
  std::vector<std::uint32_t> stride = {3, 1};
};

// The pickle torch.save writes for an ordered dictionary of tensors.
std::string state_dict_pickle(const std::vector<TensorSpec>& tensors) {
  std::string p = "\x80\x02" "ccollections\nOrderedDict\n)R(";
  for (const TensorSpec& t : tensors) {
    p += text_op(t.name);
    p += "ctorch._utils\n_rebuild_tensor_v2\n(";
    p += "(" + text_op("storage") + "ctorch\n" + t.storage_class + "\n" + text_op(t.key) + text_op("cpu") +
         int_op(t.storage_numel) + "tQ";
    p += int_op(t.offset) + tuple_op(t.size) + tuple_op(t.stride);
    p += "\x89" "ccollections\nOrderedDict\n)RtR";
  }
  return p + "u.";
}

std::string floats(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const float f = static_cast<float>(i) + 0.5f;
    out.append(reinterpret_cast<const char*>(&f), 4);
  }
  return out;
}

// The checkpoint may point straight into bytes, as the in-place test below shows, so the string
// has to outlive any use of a tensor's data.
std::unique_ptr<PytorchCheckpoint> read_bytes(const std::string& bytes) {
  return PytorchCheckpoint::from_bytes(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
}

TEST(PytorchCheckpoint, HandMadeCheckpointReadsInPlaceOrInflated) {
  for (const bool deflate : {false, true}) {
    // The default TensorSpec is a 2 by 3 float tensor named "w" over the six values of storage
    // "0". Pickle and storage are both stored in the first round and both deflated in the second.
    const std::string zip = make_zip({{"archive/data.pkl", state_dict_pickle({TensorSpec{}}), deflate},
                                      {"archive/byteorder", "little"},
                                      {"archive/data/0", floats(6), deflate}});
    const auto c = read_bytes(zip);
    const TensorView* w = c->find("w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->shape, (std::vector<std::uint64_t>{2, 3}));
    float last = 0;
    // Row 1, column 2 is element 5, at byte 20 of the 24.
    std::memcpy(&last, w->data + 20, 4);
    EXPECT_EQ(last, 5.5f);
    // A stored entry is served from the caller's buffer without a copy. An inflated one needs
    // memory of its own, so its pointer must lie outside the archive.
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
  // The first two payloads would create this file if they ran. The throw alone would not show that
  // nothing ran before it.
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
  // at() throws for a label that has no entry, so a case added below without its reason fails the
  // test instead of passing unnoticed.
  return kReasons.at(why);
}

TEST(PytorchCheckpoint, MalformedCheckpointsAreRefused) {
  const std::string good_pickle = state_dict_pickle({TensorSpec{}});
  // Starts from the default tensor and applies one change, so that each pickle built this way
  // differs from the good one in a single respect.
  auto with = [](auto change) {
    TensorSpec t;
    change(t);
    return state_dict_pickle({t});
  };
  struct Case {
    const char* why;
    std::string bytes;
  };
  // The good tensor has size {2, 3}, stride {3, 1} and six values. Size {3, 3} would need nine,
  // and offset 1 would need seven. Stride {1, 2} stays within the six but walks them column by
  // column. DoubleStorage gets 48 bytes, which is right for six doubles, so the class name is all
  // that can be refused.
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
    // A local file header for an empty entry: 30 fixed bytes and the 8 of the name. With the 10
    // bytes left by substr(14) the enclosing entry is 48 bytes long, not the 24 the pickle asks
    // for, so the case only passes if the overlap is reported ahead of the storage size.
    std::string inner;
    le(inner, 0x04034b50, 4); le(inner, 20, 2); le(inner, 0, 2); le(inner, 0, 2); le(inner, 0, 4);
    le(inner, 0, 4); le(inner, 0, 4); le(inner, 0, 4); le(inner, 8, 2); le(inner, 0, 2);
    inner += "a/data/1";
    std::string zip = make_zip({{"a/data.pkl", good_pickle}, {"a/data/0", inner + floats(6).substr(inner.size() % 24)}});
    // The entry is stored uncompressed, so the inner header can be found verbatim. Its position is
    // the offset the forged directory entry needs.
    const std::size_t first_data = zip.find(inner);
    // A central entry for a/data/1 pointing into a/data/0, spliced into the directory.
    std::string central;
    // A central directory entry is 46 fixed bytes and the name, 54 here. CRC and both sizes are
    // zero, which is consistent for an entry without data.
    le(central, 0x02014b50, 4); le(central, 20, 2); le(central, 20, 2); le(central, 0, 2); le(central, 0, 2);
    le(central, 0, 4); le(central, 0, 4); le(central, 0, 4); le(central, 0, 4); le(central, 8, 2);
    le(central, 0, 2); le(central, 0, 2); le(central, 0, 2); le(central, 0, 2); le(central, 0, 4);
    // The last fixed field is the offset of the local header, and it leads into the data of
    // a/data/0.
    le(central, first_data, 4);
    central += "a/data/1";
    // The end record is 22 bytes when the archive has no comment. Inserting just before it
    // lengthens the directory without moving its start, so the directory offset in the record
    // stays right.
    const std::size_t end = zip.size() - 22;
    std::string patched = zip.substr(0, end) + central + zip.substr(end);
    // The end record: one more entry, a longer directory.
    const std::size_t e = patched.size() - 22;
    // Overwrites n bytes at a position with v, lowest byte first, as ZIP stores its numbers.
    auto put = [&](std::size_t at, std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) patched[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::uint64_t count = 0, cd_size = 0;
    // The cast to uint8_t comes first because char may be signed, and a byte of 0x80 or more would
    // spread ones over the higher bits.
    for (int i = 0; i < 2; ++i) count |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(patched[e + 10 + i])) << (8 * i);
    for (int i = 0; i < 4; ++i) cd_size |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(patched[e + 12 + i])) << (8 * i);
    // The record holds the entry count twice, for this disk and for the whole archive. Both go
    // from 2 to 3 so that the counts agree and the overlap is what is left to refuse.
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
    // The CRC sits at byte 16 of a central entry and at byte 14 of a local header. The first
    // central entry belongs to the pickle.
    zip[cd + 16] = static_cast<char>(zip[cd + 16] ^ 1);
    cases.push_back({"CRC mismatch", zip});
  }
  for (const Case& c : cases) {
    // Only ModelFormatError is caught. Any other exception leaves the loop and fails the test, and
    // so does a checkpoint that is read.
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
  // Prefixes of 0, 97, 194 and so on bytes. A ZIP's end record stands at the very end, so each of
  // them has lost at least part of it.
  for (std::size_t n = 0; n < bytes.size(); n += 97) {
    EXPECT_THROW(read_bytes(bytes.substr(0, n)), ModelFormatError) << n;
  }
  // The uncut bytes are read, which shows that the refusals above come from the cutting.
  EXPECT_NE(read_bytes(bytes), nullptr);
}

TEST(PytorchCheckpoint, LegacyFormatIsNamedAsSuch) {
  // The format before PyTorch 1.6: a pickled magic number, no ZIP archive.
  EXPECT_THROW(read_bytes(std::string("\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19.", 15)),
               LegacyCheckpointError);
}

}  // namespace
}  // namespace orv::ner
