// POST /unmask/text against the real binary: a petition masked, an answer written the way
// a model writes it, and the text the lawyer reads.
#include "api_client.h"
#include "support/expectations.h"

namespace orv::testing {
namespace {

// Each test gets an agent and a vault of its own, so the numbers of the tokens start at 1. `agent`
// must stay declared before `api`: members are built in that order, and the Api is made from the
// agent.
class UnmaskText : public ::testing::Test {
 protected:
  UnmaskText() : api(agent) { api.setup(); }
  AgentProcess agent;
  Api api;
};

TEST_F(UnmaskText, RestoresAModelsAnswerToAPetition) {
  // The parties as the panel's form sends them, each a typed field.
  const Answer parties = api.post(
      "/mask/fields",
      {{"fields",
        {{"davaci", {{"value", "Ayşe Demir"}, {"type", "KISI"}}},
         {"davali", {{"value", "Mehmet Çelik"}, {"type", "KISI"}}},
         {"isveren", {{"value", "Tüpraş"}, {"type", "KURUM"}}},
         {"mahkeme", {{"value", "İstanbul 5. İş Mahkemesi"}, {"type", "KURUM"}}},
         {"yer", {{"value", "Kocaeli"}, {"type", "YER"}}}}}});
  ASSERT_EQ(parties.status, 200);
  // Numbers run separately for each type, in the order of the fields: the court is the second
  // KURUM, hence [KURUM_2].
  EXPECT_EQ(parties.body["fields"], OJson({{"davaci", "[KISI_1]"},
                                           {"davali", "[KISI_2]"},
                                           {"isveren", "[KURUM_1]"},
                                           {"mahkeme", "[KURUM_2]"},
                                           {"yer", "[YER_1]"}}));
  // The petition already carries the tokens from above. Masking must leave them as they are and
  // replace only the four values still in clear.
  const std::string petition =
      "[KURUM_2]'ne\n\n"
      "DAVACI: [KISI_1] (T.C. Kimlik No: 10000000146)\n"
      "DAVALI: [KISI_2]\n"
      "KONU: Davacının [KURUM_1]'ta [YER_1]'de geçen çalışmasının karşılığı olan ücret alacağı.\n"
      "Ödeme TR330006100519786457841326 numaralı hesaba yapılmalıdır. İletişim: ayse.demir@ornek.com.tr, "
      "05321234567.\n";
  const Answer masked = api.post("/mask/text", {{"text", petition}});
  ASSERT_EQ(masked.status, 200);
  EXPECT_EQ(masked.body["masked_text"],
            "[KURUM_2]'ne\n\n"
            "DAVACI: [KISI_1] (T.C. Kimlik No: [TCKN_1])\n"
            "DAVALI: [KISI_2]\n"
            "KONU: Davacının [KURUM_1]'ta [YER_1]'de geçen çalışmasının karşılığı olan ücret alacağı.\n"
            "Ödeme [IBAN_1] numaralı hesaba yapılmalıdır. İletişim: [EPOSTA_1], [TEL_1].\n");
  // Taken after both maskings, so that a mapping recorded by the unmasking is the only thing that
  // could change the count.
  const Answer before = api.get("/backup/export");

  // The answer: suffixes harmonised with the token's back vowels, a type "corrected" to
  // Turkish letters, a blank for the underscore, markdown escapes, a bare token, and a
  // witness the model made up.
  const std::string answer =
      "Sayın [KURUM_2]'na,\n"
      "[KİŞİ_1]'ın vekili olarak [KISI_2]'a karşı açılan davada, müvekkil [KISI 1]'ın [KURUM_1]'da "
      "[YER_1]'da çalıştığı dönemin ücreti istenir. TCKN_1 numaralı kimlik [TCKN_1]'ı doğrular; ödeme "
      "\\[IBAN\\_1\\]'a yapılmalıdır. Bildirimler [EPOSTA_1]'a ve [TEL_1]'ya gönderilir. "
      "[KISI_7]'ın tanıklığına başvurulacaktır.";
  // A suffix is made to fit the restored value, not the token. Numbers count as they are spoken:
  // 10000000146 ends in "altı", so 'ı becomes 'yı, and 05321234567 ends in "yedi", so 'ya becomes
  // 'ye.
  const Answer restored = api.post("/unmask/text", {{"text", answer}});
  ASSERT_EQ(restored.status, 200) << restored.body.dump();
  // Eleven tokens are restored, TCKN_1 twice. The four bent ones, [KİŞİ_1], [KISI 1], the bare
  // TCKN_1 and the escaped IBAN, are among the eleven. The unknown [KISI_7] stays with its suffix
  // untouched.
  EXPECT_EQ(restored.body,
            OJson({{"text",
                    "Sayın İstanbul 5. İş Mahkemesi'ne,\n"
                    "Ayşe Demir'in vekili olarak Mehmet Çelik'e karşı açılan davada, müvekkil Ayşe Demir'in "
                    "Tüpraş'ta Kocaeli'de çalıştığı dönemin ücreti istenir. 10000000146 numaralı kimlik "
                    "10000000146'yı doğrular; ödeme TR330006100519786457841326'ya yapılmalıdır. Bildirimler "
                    "ayse.demir@ornek.com.tr'ye ve 05321234567'ye gönderilir. "
                    "[KISI_7]'ın tanıklığına başvurulacaktır."},
                   {"restored", 11},
                   {"bent", 4},
                   {"unknown", {"[KISI_7]"}}}));
  // Nothing was recorded.
  EXPECT_EQ(api.get("/backup/export").body["mapping_count"], before.body["mapping_count"]);
}

TEST_F(UnmaskText, ScopeUserAndRefusals) {
  // Each scope numbers its own tokens, so two different numbers both become [TCKN_1].
  api.post("/mask/text", {{"text", "TC 10000000146"}, {"scope", "dava-1"}});
  api.post("/mask/text", {{"text", "TC 12345678950"}, {"scope", "dava-2"}});
  // [TCKN_1] means two values: without a scope it is left and listed.
  EXPECT_EQ(api.post("/unmask/text", {{"text", "[TCKN_1]'e"}}).body,
            OJson({{"text", "[TCKN_1]'e"}, {"restored", 0}, {"bent", 0}, {"unknown", {"[TCKN_1]"}}}));
  // Small letters in a token are accepted. The number ends in "elli", a vowel, so 'e becomes 'ye.
  EXPECT_EQ(api.post("/unmask/text", {{"text", "[tckn_1]'e"}, {"scope", "dava-2"}}).body["text"], "12345678950'ye");
  // The scope is right but the user is another, for whom the token means nothing; it stays.
  EXPECT_EQ(api.post("/unmask/text", {{"text", "[TCKN_1]"}, {"scope", "dava-1"}, {"user_id", "başka"}}).body["text"],
            "[TCKN_1]");
  // A request without a body counts as an empty text, not as an error.
  EXPECT_EQ(api.post("/unmask/text").body,
            OJson({{"text", ""}, {"restored", 0}, {"bent", 0}, {"unknown", OJson::array()}}));

  // A number is refused, not turned into text.
  const Answer wrong = api.post("/unmask/text", {{"text", 5}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(wrong.body["detail"].is_string());
  EXPECT_EQ(api.post("/unmask/text", OJson::object(), false).status, 401);
  // Locked last, since the requests above need the vault open.
  api.post("/lock");
  const Answer locked = api.post("/unmask/text", {{"text", "[TCKN_1]"}});
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.body["detail"], msg::kVaultLocked);
}

}  // namespace
}  // namespace orv::testing
