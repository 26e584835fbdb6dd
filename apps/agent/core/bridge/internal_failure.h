// The one exception type for intended 500s, shared by the layers below the HTTP edge
// (the vault session, the backup format) and the edge that answers it.
#pragma once

#include <stdexcept>

namespace orv {

// An intended 500: a failure the endpoint's rules answer with the generic internal-error
// answer (a backup whose sealed part does not open, for instance). Its text is for the
// reader of the code only and never reaches an answer.
struct InternalFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace orv
