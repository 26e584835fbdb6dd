// The one error type of the HTTP edge: guards, admission checks and handlers throw or
// return it, and it becomes {"detail": ...} with its status and headers in one place
// (answer_error in http_edge.h). Failures of the layers below become one through
// error_answers.h; nothing of an exception's own text reaches an answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orv {

struct HttpError {
  HttpError(int status_code, std::string detail_text,
            std::vector<std::pair<std::string, std::string>> extra_headers = {})
      : status(status_code), detail(std::move(detail_text)), headers(std::move(extra_headers)) {}

  int status;
  std::string detail;  // Turkish, from the message table
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Allow, Retry-After
};

}  // namespace orv
