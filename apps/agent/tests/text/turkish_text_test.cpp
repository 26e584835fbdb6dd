#include "text/turkish_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::turkish {
namespace {

// Case: the dotted and dotless i are two letters in Turkish (TDK Yazım Kılavuzu, "Alfabe";
// Unicode SpecialCasing.txt, the tr mappings). The whole table is checked against ICU in
// unicode_tables_test.
TEST(TurkishText, FoldsTheFourIs) {
  struct Row { const char* in; const char* folded; const char* upper; };
  const Row rows[] = {
      {"İSTANBUL", "istanbul", "İSTANBUL"},
      {"ISPARTA", "ısparta", "ISPARTA"},
      {"ığdır", "ığdır", "IĞDIR"},
      {"çağrı şükrü öğün", "çağrı şükrü öğün", "ÇAĞRI ŞÜKRÜ ÖĞÜN"},
      {"Kartal Projesi", "kartal projesi", "KARTAL PROJESİ"},
      {"\xff" "A", "\xff" "a", "\xff" "A"},  // an invalid byte stays as it is
  };
  for (const Row& r : rows) {
    EXPECT_EQ(fold(r.in), r.folded) << r.in;
    EXPECT_EQ(upper(r.in), r.upper) << r.in;
  }
  EXPECT_TRUE(equal_folded("KARTAL PROJESİ", "kartal projesi"));
  EXPECT_FALSE(equal_folded("KARTAL PROJESI", "kartal projesi"));  // I is ı, not i
  EXPECT_FALSE(equal_folded("kartal", "kartall"));
  // The comparison form of a phrase: runs of white space are one blank.
  EXPECT_EQ(fold_words(" KARTAL \u00a0\nProjesİ\t"), "kartal projesi");
  EXPECT_EQ(fold_words("\xff" "A  B"), "\xff" "a b");
}

// Suffixes: a proper name's inflection is set off by an apostrophe, a common noun's is
// glued on (TDK Yazım Kılavuzu, "Kesme İşareti"); a lone apostrophe is a quotation mark.
TEST(TurkishText, FindsTheSuffixAfterAWord) {
  struct Row { std::string text; std::size_t pos; std::size_t end; };
  const Row rows[] = {
      {"Projesi'nin raporu", 7, 11},
      {"Projesi\u2019nde", 7, 13},
      {"Projesinde", 7, 10},
      {"Projesi' dedi", 7, 7},
      {"Projesi, dedi", 7, 7},
      {"Projesi", 7, 7},
      {"2023'te", 4, 7},
      {"Projesi'2023", 7, 7},
  };
  for (const Row& r : rows) EXPECT_EQ(suffix_end(r.text, r.pos), r.end) << r.text;
}

TEST(TurkishText, WordEdges) {
  const std::string s = "a_b çay,5";
  EXPECT_TRUE(at_word_start(s, 0));
  EXPECT_FALSE(at_word_start(s, 2));  // "_" is a word character
  EXPECT_TRUE(at_word_start(s, 4));
  EXPECT_FALSE(at_word_end(s, 4));
  EXPECT_TRUE(at_word_end(s, 8));     // before ","
  EXPECT_FALSE(at_word_end(s, 9));    // before "5"
  EXPECT_TRUE(at_word_end(s, s.size()));
}

}  // namespace
}  // namespace orv::turkish
