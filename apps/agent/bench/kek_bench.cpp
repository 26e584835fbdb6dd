// Cost of one slot derivation (derive_kek at kPbkdf2Iters rounds) against a bare loop
// of the same number of HMAC-SHA256 calls through OpenSSL's EVP_MAC, in the same run.
// PBKDF2 with a 32-byte output is exactly one block, i.e. kPbkdf2Iters HMAC calls, so a
// ratio near 1.0 means the derivation adds nothing beyond the primitive.
// Run: kek_bench [--benchmark_repetitions=N]; the ratio is printed at the end.

#include "crypto/key_slots.h"
#include "crypto/key_slots_internal.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

constexpr std::array<std::uint8_t, 16> kSalt = {1, 2,  3,  4,  5,  6,  7,  8,
                                                9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kPassword = "doğru-at-pil-zımba";

void BM_DeriveKek(benchmark::State& state) {
  for (auto _ : state) {
    orv::SecretBytes kek = orv::derive_kek(kPassword, kSalt, orv::kPbkdf2Iters);
    benchmark::DoNotOptimize(kek.data());
    benchmark::ClobberMemory();
  }
}

// The same chain PBKDF2 computes: U1 = HMAC(P, S | INT(1)), Uj = HMAC(P, Uj-1), XORed.
// The keyed context is set up once and re-initialised with its stored key per call,
// which is the cheapest way EVP offers to run one HMAC.
void BM_BareHmacLoop(benchmark::State& state) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  const std::string key(kPassword);
  if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1) {
    state.SkipWithError("EVP_MAC_init failed");
    return;
  }
  for (auto _ : state) {
    std::array<std::uint8_t, 32> u{};
    std::array<std::uint8_t, 32> t{};
    std::array<std::uint8_t, 20> first{};
    std::copy(kSalt.begin(), kSalt.end(), first.begin());
    first[19] = 1;
    std::size_t len = 0;
    bool ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
              EVP_MAC_update(ctx, first.data(), first.size()) == 1 &&
              EVP_MAC_final(ctx, u.data(), &len, u.size()) == 1;
    t = u;
    for (std::int64_t i = 1; ok && i < orv::kPbkdf2Iters; ++i) {
      ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(ctx, u.data(), u.size()) == 1 &&
           EVP_MAC_final(ctx, u.data(), &len, u.size()) == 1;
      for (std::size_t k = 0; k < t.size(); ++k) t[k] ^= u[k];
    }
    if (!ok) {
      state.SkipWithError("HMAC failed");
      break;
    }
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

BENCHMARK(BM_DeriveKek)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BareHmacLoop)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Console output as usual, plus the time per iteration of each benchmark: the mean
// aggregate when repetitions are asked for, else the single run. Both are in ms.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if (r.run_type == Run::RT_Aggregate && !mean) continue;
      auto& entry = ms_[r.run_name.function_name];
      if (mean || !entry.second) entry = {r.GetAdjustedRealTime(), mean};
    }
  }
  // function name -> (ms per iteration, taken from the mean aggregate)
  const std::map<std::string, std::pair<double, bool>>& ms() const { return ms_; }

 private:
  std::map<std::string, std::pair<double, bool>> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& t = reporter.ms();
  const auto kek = t.find("BM_DeriveKek");
  const auto bare = t.find("BM_BareHmacLoop");
  if (kek == t.end() || bare == t.end()) {
    std::fprintf(stderr, "ratio: both benchmarks must run\n");
    return 0;
  }
  std::printf("\none derive_kek at %lld rounds: %.1f ms\n",
              static_cast<long long>(orv::kPbkdf2Iters), kek->second.first);
  std::printf("bare loop of %lld HMAC-SHA256 calls: %.1f ms\n",
              static_cast<long long>(orv::kPbkdf2Iters), bare->second.first);
  std::printf("ratio derive_kek / bare loop: %.3f\n", kek->second.first / bare->second.first);
  return 0;
}
