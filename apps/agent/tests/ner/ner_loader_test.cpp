// Finding and loading a model folder: the hub-cache layout, and every way a folder can
// be incomplete or malformed. A refused model must give no component and no crash;
// the loader's own error says what was wrong.
#include "ner_api/ner_provider.h"
#include "ner/model/bert_config.h"
#include "ner/hub/cache_files.h"
#include "ner/model/bert_ner.h"
#ifndef _WIN32
#include "ner/hub/curl_library.h"
#endif
#include "ner/hub/hub_cache.h"
#include "ner/recognizer_service.h"
#include "ner/checkpoint/model_format_error.h"
#include "ner/checkpoint/safetensors_file.h"
#include "support/compute_env.h"
#include "support/ner_test_support.h"
#include "support/platform_support.h"
#include "support/recognizer_env.h"
#include "text/messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace orv::ner {
namespace {

using namespace orv::ner::testing;

// The slash becomes "--" in the cache, so this id lives in the folder
// "models--orv-test--tiny-turkish-ner" that the tests spell out. Change both together.
const std::string kRepoId = "orv-test/tiny-turkish-ner";

// Lays out `cache` as the hub client does: blobs, snapshot entries that link to them,
// and refs/main naming the snapshot.
fs::path make_hub_cache(const fs::path& cache, const std::string& commit = "0123456789abcdef0123456789abcdef01234567") {
  const fs::path repo = cache / "models--orv-test--tiny-turkish-ner";
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / commit);
  fs::create_directories(repo / "refs");
  int n = 0;
  for (const auto& e : fs::directory_iterator(snapshot_dir())) {
    // Blob names are plain counters here; a lookup goes through the file names in the snapshot, so
    // the blobs need no real hashes.
    const std::string blob = "blob" + std::to_string(n++);
    fs::copy_file(e.path(), repo / "blobs" / blob);
    // A copy where links cannot be made, as the hub's own client does on Windows.
    ner::link_or_copy(repo / "blobs" / blob, repo / "snapshots" / commit / e.path().filename());
  }
  // The ref ends in a newline, which the resolver has to accept, while other text after the commit
  // is refused (see BrokenRefsGiveNothing).
  write_file(repo / "refs" / "main", commit + "\n");
  return repo / "snapshots" / commit;
}

// Holds an environment variable at a value for one scope, then puts back what was there. The
// environment belongs to the whole process, so without this a test would change the outcome of
// later ones.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value must be read before the new one is set, or the destructor would restore the
    // test's own value.
    old_ = orv::testing::get_env(name);
    orv::testing::set_env(name, value);
  }
  ~ScopedEnv() {
    if (old_) {
      orv::testing::set_env(name_, *old_);
    } else {
      orv::testing::unset_env(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  // Empty when the variable was not set before; the destructor then unsets it instead of leaving
  // an empty value.
  std::optional<std::string> old_;
};

TEST(NerHubCache, CommittedFixtureIsAHubCache) {
  HubEnv env;
  env.hf_hub_cache = (fixture_dir() / "hub").string();
  const auto dir = resolve_model_dir(kRepoId, env);
  ASSERT_TRUE(dir.has_value());
  // Compares the folders themselves and not the spelling of their paths, so both must exist.
  EXPECT_TRUE(fs::equivalent(*dir, snapshot_dir()));
}

TEST(NerHubCache, CacheFolderFollowsTheEnvironmentInOrder) {
  TempDir tmp;
  const fs::path p = tmp.path();
  // Each cache gets its own commit, so the returned snapshot path shows which variable was
  // followed.
  const fs::path by_hub_cache = make_hub_cache(p / "hubcache", std::string(40, '1'));
  const fs::path by_hf_home = make_hub_cache(p / "hfhome" / "hub", std::string(40, '2'));
  const fs::path by_xdg = make_hub_cache(p / "xdg" / "huggingface" / "hub", std::string(40, '3'));
  const fs::path by_home = make_hub_cache(p / "home" / ".cache" / "huggingface" / "hub", std::string(40, '4'));

  // Variables are added from the weakest to the strongest and the earlier ones stay set. Each step
  // therefore proves that the new one wins over all before it: home, then XDG, then HF_HOME, then
  // HF_HUB_CACHE.
  HubEnv env;
  env.home = (p / "home").string();
  EXPECT_EQ(resolve_model_dir(kRepoId, env), by_home);
  env.xdg_cache_home = (p / "xdg").string();
  EXPECT_EQ(resolve_model_dir(kRepoId, env), by_xdg);
  env.hf_home = (p / "hfhome").string();
  EXPECT_EQ(resolve_model_dir(kRepoId, env), by_hf_home);
  env.hf_hub_cache = (p / "hubcache").string();
  EXPECT_EQ(resolve_model_dir(kRepoId, env), by_hub_cache);
  env.hf_hub_cache = "~/.cache/huggingface/hub";  // a leading ~ is the home folder
  EXPECT_EQ(resolve_model_dir(kRepoId, env), by_home);

  // With no variable and no home folder there is no cache at all, and the lookup gives nothing
  // instead of falling back to some relative path.
  EXPECT_EQ(hub_cache_dir(HubEnv{}), std::nullopt);
  EXPECT_EQ(resolve_model_dir(kRepoId, HubEnv{}), std::nullopt);
}

TEST(NerHubCache, ComponentLoadsFromLinkedSnapshot) {
  TempDir tmp;
  make_hub_cache(tmp.path());
  // Must come before the settings are read and the model is looked up. Declared after tmp, it is
  // destroyed first, so the variable no longer names the folder when tmp goes.
  const ScopedEnv env("HF_HUB_CACHE", tmp.path().string());
  const auto component = load_ner_component(kRepoId, orv::testing::recognizer_settings_from_env());
  ASSERT_NE(component, nullptr);
  const Json& c = reference()["cases"][0];
  EXPECT_EQ(component->run(c["text"]).size(), c["records"].size());
  // An id that is not in the cache gives a null component, not an exception.
  EXPECT_EQ(load_ner_component("orv-test/not-there", orv::testing::recognizer_settings_from_env()), nullptr);
}

TEST(NerHubCache, BrokenRefsGiveNothing) {
  TempDir tmp;
  HubEnv env;
  env.hf_hub_cache = tmp.path().string();
  make_hub_cache(tmp.path());
  const fs::path refs = tmp.path() / "models--orv-test--tiny-turkish-ner" / "refs" / "main";
  // The cache resolves while its ref is intact, so each refusal below comes from the ref alone.
  ASSERT_TRUE(resolve_model_dir(kRepoId, env).has_value());
  // In order: an empty ref, a well-formed commit without a snapshot folder, three values that
  // would act as paths, and the real commit followed by extra text, which must not be cut down to
  // the valid part.
  for (const std::string bad : {"", "ffffffffffffffffffffffffffffffffffffffff", "../../../etc", "..", "abc/def",
                                "0123456789abcdef0123456789abcdef01234567 x"}) {
    write_file(refs, bad);
    EXPECT_EQ(resolve_model_dir(kRepoId, env), std::nullopt) << bad;
  }
  // Without refs/main the snapshot folder is still there, but the resolver does not pick one by
  // itself.
  fs::remove(refs);
  EXPECT_EQ(resolve_model_dir(kRepoId, env), std::nullopt);
}

TEST(NerHubCache, IdentifiersCannotLeaveTheCache) {
  for (const char* good : {"akdeniz27/bert-base-turkish-cased-ner", "bert-base-cased", "org_1/name.v2", "a/b"}) {
    EXPECT_TRUE(is_valid_hub_id(good)) << good;
  }
  // Besides path parts and separators, "--" is refused inside a name: "org--x/name" would become
  // "models--org--x--name", where the border between owner and name is lost.
  for (const char* bad : {"", "..", ".", "../x", "org/..", "org/../x", "a/b/c", "/abs", "org/", "/name",
                          "org/na..me", "org--x/name", "org/-name", "org/name-", ".hidden/x", "org/name\\x",
                          "org/na me", "org/nämé", "a:b"}) {
    EXPECT_FALSE(is_valid_hub_id(bad)) << bad;
  }
  // An identifier that only a path trick could resolve gives nothing.
  TempDir tmp;
  fs::create_directories(tmp.path() / "outside" / "refs");
  HubEnv env;
  env.hf_hub_cache = (tmp.path() / "cache").string();
  fs::create_directories(tmp.path() / "cache");
  EXPECT_EQ(resolve_model_dir("../outside", env), std::nullopt);
}

TEST(NerHubCache, FolderPathIsUsedAsItIs) {
  // The empty HubEnv shows that an existing folder needs no cache settings. An empty value is not
  // taken as the current folder.
  EXPECT_EQ(resolve_model_dir(snapshot_dir().string(), HubEnv{}), snapshot_dir());
  EXPECT_EQ(resolve_model_dir("", HubEnv{}), std::nullopt);
  EXPECT_EQ(resolve_model_dir((fixture_dir() / "no-such-folder").string(), HubEnv{}), std::nullopt);
}

TEST(NerHubCache, ModelValueIsAFolderOnlyWhenWrittenAsAPath) {
  // The spelling alone decides, whether or not such a folder exists: "./akdeniz27/..." is a
  // folder, and the same text without "./" is a hub id.
  for (const char* folder : {"/opt/model", "./model", "../model", "./akdeniz27/bert-base-turkish-cased-ner"}) {
    EXPECT_TRUE(names_model_folder(folder)) << folder;
  }
  for (const char* id : {"akdeniz27/bert-base-turkish-cased-ner", "model", "", ".", "..", ".model", "~/model"}) {
    EXPECT_FALSE(names_model_folder(id)) << id;
  }
#ifdef _WIN32
  // Drive letters, network shares and backslashes mark a path only on Windows.
  for (const char* folder : {"C:\\model", "c:/model", "\\\\sunucu\\model", ".\\model", "..\\model"}) {
    EXPECT_TRUE(names_model_folder(folder)) << folder;
  }
#endif
}

#ifndef _WIN32
TEST(NerHubCache, FolderThatOthersMayWriteToHidesTheCachedModel) {
  TempDir tmp;
  HubEnv env;
  env.hf_hub_cache = tmp.path().string();
  const fs::path snapshot = make_hub_cache(tmp.path());
  const fs::path repo = tmp.path() / "models--orv-test--tiny-turkish-ner";
  // Both checks pass on the untouched cache, so the failures in the loop come from the permission
  // it adds.
  ASSERT_EQ(untrusted_cache_folder(tmp.path(), kRepoId), std::nullopt);
  ASSERT_EQ(resolve_model_dir(kRepoId, env), snapshot);
  for (const fs::path& folder : {tmp.path(), repo, repo / "blobs", repo / "refs", repo / "snapshots", snapshot}) {
    fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
    // The commit is passed here so that the snapshot folder is checked as well; the returned path
    // must be the very folder that was opened up.
    EXPECT_EQ(untrusted_cache_folder(tmp.path(), kRepoId, snapshot.filename().string()), folder);
    EXPECT_EQ(resolve_model_dir(kRepoId, env), std::nullopt) << folder;
    // Taken away again before the next round, so that one folder at a time is writable by others
    // and the returned path has one right answer.
    fs::permissions(folder, fs::perms::others_write, fs::perm_options::remove);
  }
  // A snapshot entry that leads out of the model's folder.
  TempDir outside;
  // The bytes of the vocabulary stay the same; only the place the link leads to changes. Links as
  // such are normal in a snapshot, as long as they end inside the model's folder.
  fs::copy_file(snapshot / "vocab.txt", outside.path() / "vocab.txt");
  fs::remove(snapshot / "vocab.txt");
  fs::create_symlink(outside.path() / "vocab.txt", snapshot / "vocab.txt");
  EXPECT_FALSE(snapshot_stays_inside(snapshot, repo));
  EXPECT_EQ(resolve_model_dir(kRepoId, env), std::nullopt);
}
#endif

// --- refused model folders ---

void expect_refused(const fs::path& dir, const std::string& why) {
  // The same folder goes through both layers: the loader throws with its reason, and
  // load_ner_component turns that into a null pointer.
  EXPECT_THROW(BertNerModel::load(dir), ModelFormatError) << why;
  EXPECT_EQ(load_ner_component(dir.string(), orv::testing::recognizer_settings_from_env()), nullptr) << why;
}

TEST(NerLoader, MissingFiles) {
  for (const char* name : {"config.json", "tokenizer_config.json", "vocab.txt", "model.safetensors"}) {
    TempDir tmp;
    const fs::path dir = copy_model(tmp.path() / "m");
    fs::remove(dir / name);
    expect_refused(dir, std::string("without ") + name);
    // The name exists again but is no regular file, so a check for mere existence would not be
    // enough.
    fs::create_directory(dir / name);  // a folder where the file should be
    expect_refused(dir, std::string("folder for ") + name);
  }
  EXPECT_EQ(load_ner_component("", orv::testing::recognizer_settings_from_env()), nullptr);
  EXPECT_EQ(load_ner_component((fixture_dir() / "no-such-folder").string(), orv::testing::recognizer_settings_from_env()), nullptr);
}

TEST(NerLoader, TruncatedSafetensors) {
  const std::string full = read_file(snapshot_dir() / "model.safetensors");
  std::uint64_t header = 0;
  // The file starts with an 8-byte little-endian header length. It is copied straight into an
  // integer, so this test expects a little-endian machine.
  std::memcpy(&header, full.data(), 8);
  // The cuts fall inside the length field (0 and 5 bytes), right after it, in the middle of the
  // JSON, right after the JSON, 100 bytes into the tensor data, and one byte before the end.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t(8 + header / 2),
                                 std::size_t(8 + header), std::size_t(8 + header + 100), full.size() - 1}) {
    TempDir tmp;
    const fs::path dir = copy_model(tmp.path() / "m");
    write_file(dir / "model.safetensors", full.substr(0, size));
    expect_refused(dir, "truncated to " + std::to_string(size));
  }
}

// A loaded model reads nothing from its weight file any more: cutting the file short
// (after which every read of a mapping of it faults) changes none of its answers. For
// both formats; CTest runs this again on every kernel family.
TEST(NerLoader, TruncatingTheWeightsAfterLoadChangesNothing) {
  for (const std::string file : {"model.safetensors", "pytorch_model.bin"}) {
    TempDir tmp;
    const fs::path dir = copy_model(tmp.path() / "m");
    if (file == "pytorch_model.bin") {
      // The safetensors file is removed so that the .bin file is the only weight file left to
      // load.
      fs::remove(dir / "model.safetensors");
      fs::copy_file(fixture_dir() / "pytorch" / file, dir / file);
    }
    const auto model = BertNerModel::load(dir);
    // Every row of the embeddings and every position.
    const EncoderDims& dims = model->encoder().dims();
    std::vector<std::vector<std::int32_t>> sequences;
    // Each sequence fills all positions, and the last wraps round to the first ids. With 100
    // tokens and 64 positions, say, the second sequence holds ids 64 to 99 and then 0 to 27.
    for (std::size_t first = 0; first < dims.vocab_size; first += dims.max_positions) {
      std::vector<std::int32_t> ids;
      for (std::size_t i = 0; i < dims.max_positions; ++i) {
        ids.push_back(static_cast<std::int32_t>((first + i) % dims.vocab_size));
      }
      sequences.push_back(std::move(ids));
    }
    std::vector<std::vector<float>> before;
    // Logits and records are both taken while the file is whole; found[i] belongs to reference
    // case i.
    for (const auto& ids : sequences) before.push_back(model->logits(ids));
    std::vector<std::vector<NerRecord>> found;
    for (const Json& c : reference()["cases"]) found.push_back(model->run(c["text"].get<std::string>()));

    fs::resize_file(dir / file, 0);
    // Compared exactly, with no tolerance: the same weights and the same input must give the same
    // floats.
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(model->logits(sequences[i]), before[i]) << file;
    std::size_t i = 0;
    for (const Json& c : reference()["cases"]) {
      const auto again = model->run(c["text"].get<std::string>());
      ASSERT_EQ(again.size(), found[i].size()) << file;
      for (std::size_t k = 0; k < again.size(); ++k) {
        EXPECT_EQ(again[k].word, found[i][k].word);
        EXPECT_EQ(again[k].score, found[i][k].score);
      }
      ++i;
    }
  }
}

// Rewrites the copy's safetensors header with `edit` and expects the model refused.
void expect_header_refused(const std::string& why, const std::function<void(Json&)>& edit) {
  TempDir tmp;
  const fs::path dir = copy_model(tmp.path() / "m");
  // The edit sees only the parsed header, so a case can make it disagree with tensor data that is
  // itself in order.
  auto img = SafetensorsImage::read(dir / "model.safetensors");
  edit(img.header);
  img.write(dir / "model.safetensors");
  expect_refused(dir, why);
}

TEST(NerLoader, MalformedWeightHeaders) {
  const std::string cls = "classifier.weight";
  expect_header_refused("unknown dtype", [&](Json& h) { h[cls]["dtype"] = "Q4"; });
  expect_header_refused("dtype not a weight type", [&](Json& h) { h[cls]["dtype"] = "I32"; });
  // 16 x 7 and 7 x 16 both give 112 values, so the byte count still fits and only a check of the
  // shape itself can refuse this.
  expect_header_refused("wrong shape, same size", [&](Json& h) { h[cls]["shape"] = Json::array({16, 7}); });
  expect_header_refused("shape not matching bytes", [&](Json& h) { h[cls]["shape"] = Json::array({7, 15}); });
  // The product of -7 and -16 is again 112, so the sign of each dimension has to be checked, not
  // just the product.
  expect_header_refused("negative dimension", [&](Json& h) { h[cls]["shape"] = Json::array({-7, -16}); });
  expect_header_refused("overflowing shape", [&](Json& h) {
    // 2^40 * 2^40 * 16 is 2^84, which wraps to 0 in 64 bits, so the multiplication itself must be
    // guarded.
    h[cls]["shape"] = Json::array({std::uint64_t{1} << 40, std::uint64_t{1} << 40, 16});
  });
  expect_header_refused("offsets past the end", [&](Json& h) {
    auto& o = h[cls]["data_offsets"];
    // Both offsets move by the same amount, so the length stays right and only the comparison with
    // the file's size can fail.
    o[0] = o[0].get<std::uint64_t>() + (std::uint64_t{1} << 40);
    o[1] = o[1].get<std::uint64_t>() + (std::uint64_t{1} << 40);
  });
  expect_header_refused("overlapping tensors", [&](Json& h) {
    h["classifier.bias"]["data_offsets"] = h["bert.embeddings.LayerNorm.bias"]["data_offsets"];
    // The shape is copied along with the offsets so that the entry agrees with itself while two
    // tensors claim the same bytes.
    h["classifier.bias"]["shape"] = h["bert.embeddings.LayerNorm.bias"]["shape"];
  });
  expect_header_refused("missing tensor", [&](Json& h) { h.erase("bert.encoder.layer.1.output.dense.weight"); });
  expect_header_refused("offsets not integers", [&](Json& h) { h[cls]["data_offsets"] = Json::array({"0", 1.5}); });
  expect_header_refused("entry without dtype", [&](Json& h) { h[cls].erase("dtype"); });
  // Metadata maps text to text; the number 1 as a value breaks that.
  expect_header_refused("metadata not text", [&](Json& h) { h["__metadata__"] = Json{{"format", 1}}; });
}

TEST(NerLoader, SafetensorsFraming) {
  const auto parse = [](const std::string& bytes) {
    return SafetensorsFile::from_bytes(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  };
  // Builds a file image: 8 bytes of header length, the header, the data. A nonzero len_override
  // writes a false length; 0 means the true one.
  const auto frame = [](const std::string& header, const std::string& data, std::uint64_t len_override = 0) {
    std::string out(8, '\0');
    const std::uint64_t n = len_override != 0 ? len_override : header.size();
    std::memcpy(out.data(), &n, 8);
    return out + header + data;
  };
  // Two F32 values take 8 bytes, which matches the offsets 0 to 8. The cases below each break one
  // part of this.
  const std::string one = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  EXPECT_EQ(parse(frame(one, std::string(8, '\0'))).tensor_count(), 1u);
  EXPECT_EQ(parse(frame("{}", "")).tensor_count(), 0u);
  EXPECT_THROW(parse(frame(one, std::string(9, '\0'))), ModelFormatError);          // trailing bytes
  EXPECT_THROW(parse(frame(one, std::string(7, '\0'))), ModelFormatError);          // short data
  // 8 plus the largest 64-bit value wraps to 7, so a plain sum would seem to lie inside the file.
  EXPECT_THROW(parse(frame(one, "", ~std::uint64_t{0})), ModelFormatError);         // header length wraps
  EXPECT_THROW(parse(frame("[1,2]", "")), ModelFormatError);                        // not an object
  EXPECT_THROW(parse(frame("{\"t\":", "")), ModelFormatError);                      // not JSON
  // The range is 8 bytes long as it should be, but bytes 0 to 4 belong to no tensor.
  EXPECT_THROW(parse(frame(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", std::string(12, '\0'))),
               ModelFormatError);                                                   // gap before
  // Subtracting these offsets as unsigned numbers would wrap to a huge size, so their order must
  // be checked first.
  EXPECT_THROW(parse(frame(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", std::string(8, '\0'))),
               ModelFormatError);                                                   // reversed
  EXPECT_THROW(parse(frame(R"({"t":{"dtype":"F32","shape":2,"data_offsets":[0,8]}})", std::string(8, '\0'))),
               ModelFormatError);                                                   // shape not a list
  // The size 10 is given because the literal holds zero bytes, at which a plain C string would
  // end. The length 2 covers "{}" exactly; the 3 on the next line asks for byte 11 of 10.
  EXPECT_EQ(parse(std::string("\x02\0\0\0\0\0\0\0{}", 10)).tensor_count(), 0u);
  EXPECT_THROW(parse(std::string("\x03\0\0\0\0\0\0\0{}", 10)), ModelFormatError);  // header past the end
}

TEST(NerLoader, ConfigThatDoesNotFitTheWeights) {
  const std::string config = read_file(snapshot_dir() / "config.json");
  const auto with = [&](const std::function<void(Json&)>& edit) {
    // Parsed anew for each case, so that an edit does not carry over into the next.
    Json j = Json::parse(config);
    edit(j);
    return j.dump();
  };
  // Apart from the first row, each text is valid JSON with one setting changed. Three heads cannot
  // split a hidden size of 16. Erasing label "6" leaves ids 0 to 5, one fewer than the classifier
  // has rows. An epsilon of 0 would leave layer normalization dividing by zero when the variance
  // is 0.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{"},
      {"hidden size unlike the weights", with([](Json& j) { j["hidden_size"] = 32; })},
      {"more layers than weights", with([](Json& j) { j["num_hidden_layers"] = 3; })},
      {"heads do not divide hidden", with([](Json& j) { j["num_attention_heads"] = 3; })},
      {"vocab size unlike the embeddings", with([](Json& j) { j["vocab_size"] = j["vocab_size"].get<int>() + 1; })},
      {"label count unlike the classifier", with([](Json& j) { j["id2label"].erase("6"); })},
      {"label ids with a gap", with([](Json& j) { j["id2label"] = Json{{"0", "O"}, {"2", "B-PER"}}; })},
      {"no labels", with([](Json& j) { j.erase("id2label"); })},
      {"tanh GELU", with([](Json& j) { j["hidden_act"] = "gelu_new"; })},
      {"another architecture", with([](Json& j) { j["architectures"] = Json::array({"BertForMaskedLM"}); })},
      {"relative positions", with([](Json& j) { j["position_embedding_type"] = "relative_key"; })},
      {"zero epsilon", with([](Json& j) { j["layer_norm_eps"] = 0; })},
      {"size as text", with([](Json& j) { j["hidden_size"] = "16"; })},
  };
  for (const auto& [why, text] : cases) {
    TempDir tmp;
    const fs::path dir = copy_model(tmp.path() / "m");
    write_file(dir / "config.json", text);
    expect_refused(dir, why);
  }
}

TEST(NerLoader, VocabularyThatDoesNotFit) {
  const std::string vocab = read_file(snapshot_dir() / "vocab.txt");
  // A token's id is its line number, so one added line gives an id without an embedding row.
  const std::pair<const char*, std::string> cases[] = {
      {"more tokens than embedding rows", vocab + "fazla\n"},
      {"no [SEP]", [&] {
         // Swapped for a token of the same length instead of removed, so the token count still
         // fits and only the special token is missing.
         std::string v = vocab;
         v.replace(v.find("[SEP]"), 5, "[SEQ]");
         return v;
       }()},
      {"empty", ""},
  };
  for (const auto& [why, text] : cases) {
    TempDir tmp;
    const fs::path dir = copy_model(tmp.path() / "m");
    write_file(dir / "vocab.txt", text);
    expect_refused(dir, why);
  }
}

// Ignores the reports and never asks to stop, so a job runs until it succeeds or fails by itself.
class QuietProgress final : public RecognizerProgress {
 public:
  void fetching(std::uint64_t, std::uint64_t) override {}
  void loading() override {}
  bool stop_requested() const override { return false; }
};

// The Turkish reason the recognizer's job fails with, or "" when it gives a component.
std::string job_failure(const RecognizerSettings& s) {
  QuietProgress progress;
  try {
    // A null component gets its own text, so it cannot pass for success, which is the empty
    // string. Exceptions other than RecognizerFailure are not caught here and fail the test.
    return hub_recognizer_job(s)(progress) != nullptr ? "" : "no component";
  } catch (const RecognizerFailure& e) {
    return e.what();
  }
}

// libcurl is loaded when first needed. One that is missing, or that lacks the functions
// the agent calls, fails the fetch with its own reason instead of ending the agent; the
// real one loads again.
TEST(NerLibraries, MissingOrWrongLibraryFailsTheRecognizerWithItsReason) {
  TempDir cache;
  RecognizerSettings from_folder;
  from_folder.model = snapshot_dir().string();
  RecognizerSettings from_hub;  // nothing cached: starts with a fetch (nothing listens on port 1)
  from_hub.model = kRepoId;
  from_hub.cache.hf_hub_cache = cache.path().string();
  from_hub.hub.endpoint = "http://127.0.0.1:1";
  // One attempt, so the refused connection is reported without retries.
  from_hub.hub.attempts = 1;

#ifndef _WIN32  // Windows downloads through WinHTTP, part of the system
  const std::string missing = "orv-olmayan-kitaplik";
  const std::string other = "libc.so.6";  // present everywhere, without libcurl's functions
  const struct {
    const char* why;
    std::string name;
    const char* symbol;  // named by the loader's error, when the library loads
  } cases[] = {
      {"no libcurl", missing, nullptr},
      {"libcurl without its functions", other, "curl_global_init"},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends the replacement of the library name before the real library is asked
      // for again.
      testing::ScopedCurlLibraryName curl(c.name);
      // Both cases give the user the same message. The loader's own error tells them apart: it
      // names the missing library or the first function not found.
      EXPECT_EQ(job_failure(from_hub), msg::kNerNoCurl) << c.why;
      try {
        curl_library();
        ADD_FAILURE() << c.why << ": loaded";
      } catch (const LibraryUnavailable& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.symbol != nullptr ? c.symbol : missing), std::string::npos) << c.why << ": " << what;
      }
    }
    // A failed load must not be remembered, or the real library would stay out of reach for the
    // rest of the process.
    EXPECT_NE(curl_library().easy_init, nullptr) << c.why;
  }
#endif
  // A model given as a folder needs no download and loads as usual.
  EXPECT_EQ(job_failure(from_folder), "");
  // The same hub settings now fail with the network reason, which shows that the job got past
  // loading the library.
  EXPECT_EQ(job_failure(from_hub), msg::kNerNetwork);
}

}  // namespace
}  // namespace orv::ner
