/*
 * Turns per-piece label predictions into entity records and settles overlaps between records.
 * group_entities cuts the sequence into runs of one entity, and make_group folds each run into a
 * record whose text comes from decode_wordpieces. merge_overlapping works on finished records and
 * relies on the start, end and score that make_group fills in. No state is kept between calls.
 */
#include "ner/model/entity_grouping.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace orv::ner {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Rules run in order on a single piece with its leading blank, so a pattern spread over two pieces
// is not matched.
void cleanup(std::string& s) {
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},     {" ?", "?"},     {" !", "!"},         {" ,", ","},
      {" ' ", "'"},    {" n't", "n't"}, {" 'm", "'m"},       {" do not", " don't"},
      {" 's", "'s"},   {" 've", "'ve"}, {" 're", "'re"},
  };
  for (const auto& [from, to] : kRules) replace_all(s, from, to);
}

struct Tag {
  bool begin;  // B- prefix
  std::string_view entity;
};

// "B-X" and "I-X" carry prefix and entity; a label without either continues (I).
Tag split_tag(std::string_view label) {
  if (label.substr(0, 2) == "B-") return {true, label.substr(2)};
  if (label.substr(0, 2) == "I-") return {false, label.substr(2)};
  return {false, label};
}

// Needs first < last: the range is half-open, and an empty one would divide by zero.
NerRecord make_group(const std::vector<PiecePrediction>& pieces, std::size_t first, std::size_t last,
                     const std::vector<std::string>& labels) {
  const std::string& label = labels.at(pieces[first].label);
  const std::size_t dash = label.find('-');
  NerRecord r;
  r.entity_group = dash == std::string::npos ? label : label.substr(dash + 1);
  double sum = 0;
  std::vector<std::string> words;
  for (std::size_t i = first; i < last; ++i) {
    sum += pieces[i].score;
    words.push_back(pieces[i].word);
  }
  r.score = sum / static_cast<double>(last - first);
  r.word = decode_wordpieces(words);
  r.start = pieces[first].start;
  r.end = pieces[last - 1].end;
  return r;
}

}  // namespace

std::string decode_wordpieces(const std::vector<std::string>& pieces) {
  std::string out;
  std::string piece;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view p = pieces[i];
    if (i == 0) {
      // Taken as it stands, so a group that starts inside a word keeps its leading "##".
      piece.assign(p);
    } else if (p.starts_with("##")) {
      piece.assign(p.substr(2));
    } else {
      piece.resize(p.size() + 1);
      piece[0] = ' ';
      std::copy(p.begin(), p.end(), piece.begin() + 1);
    }
    cleanup(piece);
    out += piece;
  }
  return out;
}

std::vector<NerRecord> group_entities(const std::vector<PiecePrediction>& pieces,
                                      const std::vector<std::string>& labels) {
  std::vector<NerRecord> groups;
  std::size_t first = 0;
  // Runs one step past the end to close the last group. B-PER I-PER B-PER O gives [0,2), [2,3) and
  // [3,4), the last dropped as "O".
  for (std::size_t i = 1; i <= pieces.size(); ++i) {
    if (i < pieces.size()) {
      const Tag tag = split_tag(labels.at(pieces[i].label));
      const Tag last = split_tag(labels.at(pieces[i - 1].label));
      if (tag.entity == last.entity && !tag.begin) continue;
    }
    if (first < i) {
      NerRecord r = make_group(pieces, first, i, labels);
      if (*r.entity_group != "O") groups.push_back(std::move(r));
    }
    first = i;
  }
  return groups;
}

std::vector<NerRecord> merge_overlapping(std::vector<NerRecord> records) {
  if (records.empty()) return records;
  // Stable, so of two records equal in start, length and score the one given first is kept.
  std::stable_sort(records.begin(), records.end(),
                   [](const NerRecord& a, const NerRecord& b) { return *a.start < *b.start; });
  std::vector<NerRecord> merged;
  NerRecord kept = records.front();
  for (const NerRecord& r : records) {
    // Ends are exclusive: [0,5) and [5,8) both stay. With [0,5) kept, [3,10) replaces it (7
    // against 5), and later records are then compared with [3,10).
    if (*kept.start <= *r.start && *r.start < *kept.end) {
      const std::size_t len = *r.end - *r.start;
      const std::size_t kept_len = *kept.end - *kept.start;
      if (len > kept_len || (len == kept_len && *r.score > *kept.score)) kept = r;
    } else {
      merged.push_back(kept);
      kept = r;
    }
  }
  merged.push_back(kept);
  return merged;
}

}  // namespace orv::ner
