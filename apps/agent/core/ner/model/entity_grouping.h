// The "simple" aggregation of a token-classification pipeline: per-piece predictions
// become entity groups. A piece joins the current group when its entity (the label
// without a B-/I- prefix) is the same and its own prefix is not B; every group gets
// the first piece's entity, the mean score, the pieces' decoded text and the span from
// the first piece's start to the last piece's end; "O" groups are dropped.
// Pure functions, thread-safe.
#pragma once

#include "ner_api/ner_provider.h"

#include <cstddef>
#include <string>
#include <vector>

namespace orv::ner {

struct PiecePrediction {
  std::string word;    // vocabulary token ("##" pieces included), or the original text for [UNK]
  std::size_t label;   // argmax class id
  float score;         // its softmax probability
  std::size_t start;   // code-point span in the text
  std::size_t end;
};

// Groups one sequence's pieces (special tokens already left out).
std::vector<NerRecord> group_entities(const std::vector<PiecePrediction>& pieces,
                                      const std::vector<std::string>& labels);

// Joins pieces the way the WordPiece decoder does: a "##" piece is glued to the one
// before, any other piece after a blank; then each piece is cleaned of the blank before
// ". ? ! ," and of the English contraction artefacts.
std::string decode_wordpieces(const std::vector<std::string>& pieces);

// Merges the groups of overlapping windows: ordered by start, a group that starts
// inside the one kept before it replaces that one only when it is longer, or as long
// with a higher score.
std::vector<NerRecord> merge_overlapping(std::vector<NerRecord> records);

}  // namespace orv::ner
