// A small JSON client for integration tests: posts JSON bodies with the pairing header.
#pragma once

#include "agent_process.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::testing {

using OJson = nlohmann::ordered_json;

// Parses an answer body; a test failure when it is not JSON.
inline OJson body_json(const httplib::Result& r) {
  EXPECT_TRUE(r) << "no answer";
  if (!r) return {};
  try {
    return OJson::parse(r->body);
  } catch (const std::exception&) {
    ADD_FAILURE() << "answer is not JSON: " << r->body;
    return {};
  }
}

struct Answer {
  int status = 0;
  OJson body;
};

class Api {
 public:
  explicit Api(const AgentProcess& agent) : client_(agent.client()), token_(agent.pair_token()) {}

  // POST with a JSON body and, when `paired`, the right pairing header.
  Answer post(const std::string& path, const OJson& body = OJson::object(), bool paired = true) {
    httplib::Headers h;
    if (paired) h.emplace("X-ORV-Pair", token_);
    return to_answer(client_.Post(path.c_str(), h, body.dump(), "application/json"));
  }
  Answer get(const std::string& path, bool paired = true) {
    httplib::Headers h;
    if (paired) h.emplace("X-ORV-Pair", token_);
    return to_answer(client_.Get(path.c_str(), h));
  }
  Answer post_raw(const std::string& path, const std::string& body, const std::string& type,
                  bool paired = true) {
    httplib::Headers h;
    if (paired) h.emplace("X-ORV-Pair", token_);
    return to_answer(client_.Post(path.c_str(), h, body, type.c_str()));
  }
  OJson health() { return get("/health", false).body; }
  const std::string& token() const { return token_; }

  // Sets up a vault and returns the recovery code.
  std::string setup(const std::string& password = "parola-1", const OJson& extra = OJson::object()) {
    OJson body = extra;
    body["password"] = password;
    const Answer a = post("/setup", body, false);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body.value("recovery_code", "");
  }

 private:
  static Answer to_answer(const httplib::Result& r) {
    Answer a;
    if (!r) {
      ADD_FAILURE() << "no answer";
      return a;
    }
    a.status = r->status;
    try {
      a.body = OJson::parse(r->body);
    } catch (const std::exception&) {
      ADD_FAILURE() << "answer is not JSON: " << r->body;
    }
    return a;
  }

  httplib::Client client_;
  std::string token_;
};

}  // namespace orv::testing
