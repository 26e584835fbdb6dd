#include "masking/restore.h"
#include "vault/vault.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orv {
namespace {

class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() {
    // clients: [KISI_1] Ahmet Yılmaz, [KISI_2] Ayşe Demir, [KURUM_1] Tüpraş, [İL_1] İzmir,
    // [ad_soyad_1] Mehmet Öz, [TCKN_1] 10000000146.
    // dava-2: [KISI_1] Ahmet Yılmaz as well, [KISI_2] Zeynep Kaya (a different value).
    token("clients", "KISI", "Ahmet Yılmaz");
    token("clients", "KISI", "Ayşe Demir");
    token("clients", "KURUM", "Tüpraş");
    token("clients", "İL", "İzmir");
    token("clients", "ad_soyad", "Mehmet Öz");
    token("clients", "TCKN", "10000000146");
    token("dava-2", "KISI", "Ahmet Yılmaz");
    token("dava-2", "KISI", "Zeynep Kaya");
  }
  void token(const std::string& scope, const std::string& type, const std::string& value) {
    vault_.get_or_create_token("u", scope, type, value);
  }
  RestoreResult restore(std::string_view text, std::optional<std::string> scope = std::string("clients")) {
    return restore_text(text, vault_, "u", scope);
  }

  orv::testing::TempDir dir_{"orv-restore-test"};
  LocalVault vault_{dir_.path() / "yerel-kasa.db"};
};

// The ways a model bends a token, each read back to the token it names.
TEST_F(RestoreTest, BentFormsResolveToTheKnownToken) {
  struct Row { const char* text; const char* restored; bool bent; };
  const Row rows[] = {
      {"[KISI_1] geldi", "Ahmet Yılmaz geldi", false},
      {"[KİŞİ_1] geldi", "Ahmet Yılmaz geldi", true},
      {"[kisi_1] geldi", "Ahmet Yılmaz geldi", true},
      {"[Kişi_1] geldi", "Ahmet Yılmaz geldi", true},
      {"[ KISI_1 ] geldi", "Ahmet Yılmaz geldi", true},
      {"[KISI 1] geldi", "Ahmet Yılmaz geldi", true},
      {"[KISI-1] geldi", "Ahmet Yılmaz geldi", true},
      {"\\[KISI\\_1\\] geldi", "Ahmet Yılmaz geldi", true},
      {"KISI_1 geldi", "Ahmet Yılmaz geldi", true},
      {"(KISI\\_1) geldi", "(Ahmet Yılmaz) geldi", true},
      {"[İL_1]", "İzmir", false},
      {"[il_1]", "İzmir", true},
      {"[IL 1]", "İzmir", true},
      {"[ad_soyad_1]", "Mehmet Öz", false},
      {"[AD_SOYAD_1]", "Mehmet Öz", true},
      {"**[TCKN_1]**", "**10000000146**", false},
  };
  for (const Row& r : rows) {
    const RestoreResult got = restore(r.text);
    EXPECT_EQ(got.text, r.restored) << r.text;
    EXPECT_EQ(got.restored, 1) << r.text;
    EXPECT_EQ(got.bent, r.bent ? 1 : 0) << r.text;
    EXPECT_TRUE(got.unknown.empty()) << r.text;
  }
}

// Ordinary text stays as it is, also where it looks a little like a known token.
TEST_F(RestoreTest, TextThatReadsBackToNoKnownTokenIsNotTouched) {
  const char* rows[] = {
      "KISI 1 gün sonra",  // a bare form needs the underscore
      "KISI1 ve KISI-1",
      "KISI_1x", "xKISI_1", "_KISI_1", "KISI_1ün",
      "kisi_1@ornek.com", "dosya/KISI_1.txt", "a.KISI_1", "KISI_1.txt",
      "[K_1]", "[KISI_]", "[KISI__1]", "[_KISI_1]", "[KISI 1 2]", "[KISI _ 1]",
      "[Madde 5]", "[Ek-3]",
      "",
  };
  for (const char* text : rows) {
    const RestoreResult got = restore(text);
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.restored, 0) << text;
    EXPECT_TRUE(got.unknown.empty()) << text << " -> " << (got.unknown.empty() ? "" : got.unknown[0]);
  }
  // A lone bracket beside a bare form is no reason to keep the token.
  EXPECT_EQ(restore("KISI_1]").text, "Ahmet Yılmaz]");
  EXPECT_EQ(restore("[KISI_1 geldi").text, "[Ahmet Yılmaz geldi");
}

// Token-shaped texts the vault does not know are left and listed once each; bracketed
// text of no known type is ordinary text.
TEST_F(RestoreTest, UnknownTokensAreLeftAndListedOnce) {
  const RestoreResult got =
      restore("[KISI_9], [KİŞİ_9]'un, KISI_9, [FOO_3], [KISI_01], [KISI_9] ve [Foo 3] ile [KISI_2]'ın");
  EXPECT_EQ(got.text, "[KISI_9], [KİŞİ_9]'un, KISI_9, [FOO_3], [KISI_01], [KISI_9] ve [Foo 3] ile Ayşe Demir'in");
  EXPECT_EQ(got.unknown, (std::vector<std::string>{"[KISI_9]", "[KİŞİ_9]", "KISI_9", "[FOO_3]", "[KISI_01]"}));
  EXPECT_EQ(got.restored, 1);
  EXPECT_EQ(got.bent, 0);
}

// Without a scope a token must mean one value in every scope that holds it, in whatever
// form it is written; with one, only that scope counts.
TEST_F(RestoreTest, ScopesAsUnmaskTokensResolvesThem) {
  const std::string text = "[KISI_1] ile [KISI_2] ve [kisi_2]";
  const RestoreResult any = restore(text, std::nullopt);
  EXPECT_EQ(any.text, "Ahmet Yılmaz ile [KISI_2] ve [kisi_2]");
  EXPECT_EQ(any.unknown, (std::vector<std::string>{"[KISI_2]", "[kisi_2]"}));
  EXPECT_EQ(restore(text, std::string("dava-2")).text, "Ahmet Yılmaz ile Zeynep Kaya ve Zeynep Kaya");
  EXPECT_EQ(restore(text).text, "Ahmet Yılmaz ile Ayşe Demir ve Ayşe Demir");
  // Tokens of another scope alone are unknown in this one.
  const RestoreResult other = restore("[KURUM_1]", std::string("dava-2"));
  EXPECT_EQ(other.text, "[KURUM_1]");
  EXPECT_EQ(other.unknown, std::vector<std::string>{"[KURUM_1]"});
  // Two types that read alike and hold different values: neither is guessed.
  token("clients", "kisi", "Kemal Sunal");  // [kisi_1]
  const RestoreResult twins = restore("[Kisi_1] ve [KISI_1] ve [kisi_1]");
  EXPECT_EQ(twins.text, "[Kisi_1] ve Ahmet Yılmaz ve Kemal Sunal");
  EXPECT_EQ(twins.unknown, std::vector<std::string>{"[Kisi_1]"});
}

// Suffixes after a restored token are written for the value; an unknown token keeps its
// suffix, and one the rules cannot read stays as written behind the value.
TEST_F(RestoreTest, SuffixesFollowTheValue) {
  struct Row { const char* text; const char* restored; };
  const Row rows[] = {
      {"[KISI_2]'ın dilekçesi", "Ayşe Demir'in dilekçesi"},
      {"[KISI_2]'a tebliğ", "Ayşe Demir'e tebliğ"},
      {"[KURUM_1]'da çalışan", "Tüpraş'ta çalışan"},
      {"[KURUM_1]nın", "Tüpraş'ın"},
      {"[KİŞİ_2]\u2019ya", "Ayşe Demir\u2019e"},
      {"KISI_2'nın", "Ayşe Demir'in"},
      {"[TCKN_1]'i", "10000000146'yı"},
      {"[KISI_2]'xyz", "Ayşe Demir'xyz"},
      {"[KISI_2]' dedi", "Ayşe Demir' dedi"},
      {"[KISI_2]'ler", "Ayşe Demirler"},
  };
  for (const Row& r : rows) EXPECT_EQ(restore(r.text).text, r.restored) << r.text;
}

}  // namespace
}  // namespace orv
