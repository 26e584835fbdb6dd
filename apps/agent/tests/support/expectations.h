// Expectations shared by the tests: a refusal carries the product's own Turkish message
// (from messages.h, never a copy of it), and JSON members come in a fixed order.
#pragma once

#include "text/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orv::testing {

// The member names of a JSON object (nlohmann's json or ordered_json), in order.
template <class JsonT>
std::vector<std::string> member_names(const JsonT& object) {
  std::vector<std::string> names;
  if (!object.is_object()) return names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// An answer (anything with `status` and a JSON `body`) that refuses with `status` and
// the message `detail` from msg::.
template <class AnswerT>
void expect_refusal(const AnswerT& answer, int status, std::string_view detail) {
  EXPECT_EQ(answer.status, status) << answer.body.dump();
  EXPECT_EQ(answer.body.value("detail", ""), detail) << answer.body.dump();
}

}  // namespace orv::testing
