#include "masking/field_type.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

struct Row {
  std::string type;
  bool allowed;
  const char* why;
};

// The letters are the capitals of the Turkish alphabet (TDK, Yazım Kılavuzu: "Alfabe"):
// A-Z without Q, W and X, and Ç Ğ İ Ö Ş Ü; Q, W and X stay, as the detectors' types and
// tokens use ASCII capitals. The values are those the four patterns mask in a text.
const Row kRows[] = {
    {"KISI", true, "a type detection makes"},
    {"AD_SOYAD", true, "underscore between words"},
    {"VKN", true, "short type"},
    {"TCKN", true, "a type detection makes"},
    {"EPOSTA", true, "a type detection makes"},
    {"KURUM", true, "a type detection makes"},
    {"YER", true, "a type detection makes"},
    {"İL", true, "dotted capital İ (TDK alphabet)"},
    {"MÜVEKKİL_ADI", true, "Ü and İ (TDK alphabet)"},
    {"ÇĞİÖŞÜ", true, "every Turkish capital (TDK alphabet)"},
    {"A1", true, "two characters, a digit after the letter"},
    {"DOSYA_2024", true, "a short run of digits is no value"},
    {"QWX_" + std::string(28, 'Z'), true, "32 characters"},
    {"", false, "empty"},
    {"K", false, "one character"},
    {"QWX_" + std::string(29, 'Z'), false, "33 characters"},
    {"kişi", false, "small letters"},
    {"Kisi", false, "a small letter"},
    {"ad_soyad", false, "small letters"},
    {"KIŞı", false, "dotless small ı (TDK alphabet: the capital is I)"},
    {"Â_AD", false, "a capital outside the Turkish alphabet's letters"},
    {"_KISI", false, "begins with an underscore"},
    {"1KISI", false, "begins with a digit"},
    {"AD SOYAD", false, "a blank"},
    {"AD-SOYAD", false, "a hyphen"},
    {"KISI]", false, "a bracket"},
    {"A\xff", false, "not UTF-8"},
    {"10000000146", false, "an identity number (TCKN pattern)"},
    {"KISI_10000000146", false, "an identity number after an underscore"},
    {"A10000000146", false, "an identity number glued to a letter"},
    {"TR330006100519786457841326", false, "an IBAN as written (IBAN pattern)"},
    {"X_TR330006100519786457841326", false, "an IBAN after an underscore"},
    {"A5321234567", false, "a mobile number glued to a letter (TEL pattern)"},
    {"TEL_05321234567", false, "a mobile number with its 0 prefix"},
};

TEST(FieldType, TypesThatReadAsATokenTypeAndCarryNoValue) {
  for (const Row& row : kRows) EXPECT_EQ(is_field_type(row.type), row.allowed) << row.type << ": " << row.why;
}

// With ORV_DETECT's wider rows a type is judged by the rows that run: a value only they
// mask is refused, and the types they make pass.
TEST(FieldType, IsJudgedByTheDetectorsThatRun) {
  const DetectorSet wide = DetectorSet::all();
  const std::string card = "KART_4111111111111111";  // Luhn-valid card number, KART row
  EXPECT_TRUE(is_field_type(card)) << "the four original rows mask no card number";
  EXPECT_FALSE(is_field_type(card, wide));
  for (const DetectorRow& row : detector_table()) {
    EXPECT_TRUE(is_field_type(row.type, wide)) << row.type;
  }
  for (const Row& row : kRows) {
    if (!row.allowed) EXPECT_FALSE(is_field_type(row.type, wide)) << row.type << ": " << row.why;
  }
}

}  // namespace
}  // namespace orv
