// The "simple" aggregation rules on hand-made predictions: the B-/I- grouping, the
// decoding of pieces into a group's text, and the merge of overlapping windows.
#include "ner/model/entity_grouping.h"

#include <gtest/gtest.h>

namespace orv::ner {
namespace {

// A label id is an index into this list, so the unnamed enum below must keep the same order.
// "MISC" has no B- or I- prefix, which lets a test cover labels outside that scheme.
const std::vector<std::string> kLabels{"O", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC", "MISC"};
enum : std::size_t { O, BPER, IPER, BORG, IORG, BLOC, ILOC, MISC };

// Scores rise by 0.1 per piece from 0.5, so a group's mean depends on which pieces it took.
// Offsets count pieces, not characters: "@0-2" in an expected text means the first two pieces.
std::vector<PiecePrediction> preds(std::initializer_list<std::pair<const char*, std::size_t>> items) {
  std::vector<PiecePrediction> out;
  std::size_t pos = 0;
  for (const auto& [word, label] : items) {
    out.push_back({word, label, 0.5f + 0.1f * static_cast<float>(out.size()), pos, pos + 1});
    ++pos;
  }
  return out;
}

// Dereferences group, word, start and end unchecked, so each record must have them set. The score
// is left out and needs its own check.
std::string show(const std::vector<NerRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    if (!out.empty()) out += " | ";
    out += *r.entity_group + ":" + *r.word + "@" + std::to_string(*r.start) + "-" + std::to_string(*r.end);
  }
  return out;
}

TEST(NerGrouping, BeginAndInsideRule) {
  const struct {
    const char* what;
    std::vector<PiecePrediction> pieces;
    const char* groups;
  } cases[] = {
      {"B then I of the same entity join", preds({{"Ahmet", BPER}, {"Yılmaz", IPER}}), "PER:Ahmet Yılmaz@0-2"},
      {"two B start two groups", preds({{"Ahmet", BPER}, {"Ayşe", BPER}}), "PER:Ahmet@0-1 | PER:Ayşe@1-2"},
      {"I after another entity starts a group", preds({{"Orvanta", BORG}, {"Ankara", ILOC}}),
       "ORG:Orvanta@0-1 | LOC:Ankara@1-2"},
      {"I opening a group keeps its entity", preds({{"##a", IPER}, {"Demir", IPER}}), "PER:##a Demir@0-2"},
      {"O groups are dropped", preds({{"ve", O}, {"Ahmet", BPER}, {"ile", O}, {"gel", O}}), "PER:Ahmet@1-2"},
      {"pieces of one word glue", preds({{"Yıl", BPER}, {"##maz", IPER}, {"'", IPER}, {"in", IPER}}),
       "PER:Yılmaz ' in@0-4"},
      {"label without prefix continues", preds({{"x", MISC}, {"y", MISC}, {"z", BPER}}), "MISC:x y@0-2 | PER:z@2-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(group_entities(c.pieces, kLabels)), c.groups) << c.what;

  const auto scored = group_entities(preds({{"Ahmet", BPER}, {"Yılmaz", IPER}}), kLabels);
  ASSERT_EQ(scored.size(), 1u);
  EXPECT_NEAR(*scored[0].score, 0.55, 1e-6);  // mean of 0.5 and 0.6
}

// A "##" piece glues to the text before it, and the marks . , ! ? lose the space in front of them.
// An apostrophe keeps its spaces on both sides.
TEST(NerGrouping, DecodingLikeTheWordPieceDecoder) {
  const struct {
    std::vector<std::string> pieces;
    const char* text;
  } cases[] = {
      {{"Ank", "##ara"}, "Ankara"},
      {{"Orvanta", "A", ".", "Ş", "."}, "Orvanta A. Ş."},
      {{"Ahmet", ",", "Ayşe", "!", "?"}, "Ahmet, Ayşe!?"},
      {{"Ankara", "'", "da"}, "Ankara ' da"},  // the cleanup is per piece: " ' " never forms
      {{"##da", "Ankara"}, "##da Ankara"},     // a leading "##" stays
      {{"don", "'", "t"}, "don ' t"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_wordpieces(c.pieces), c.text);
}

// The word is built from group and start, such as "C10", so the shown result tells which record
// survived.
NerRecord rec(const char* group, std::size_t start, std::size_t end, double score) {
  NerRecord r;
  r.entity_group = group;
  r.word = std::string(group) + std::to_string(start);
  r.start = start;
  r.end = end;
  r.score = score;
  return r;
}

TEST(NerGrouping, OverlappingWindowsKeepLongerThenSurer) {
  const auto merged = merge_overlapping({rec("A", 10, 15, 0.9), rec("B", 0, 4, 0.5), rec("C", 10, 18, 0.4),
                                         rec("D", 20, 24, 0.6), rec("E", 20, 24, 0.8), rec("F", 30, 32, 0.7),
                                         rec("G", 30, 32, 0.7)});
  EXPECT_EQ(show(merged), "B:B0@0-4 | C:C10@10-18 | E:E20@20-24 | F:F30@30-32");
  EXPECT_TRUE(merge_overlapping({}).empty());
}

}  // namespace
}  // namespace orv::ner
