// The one mapping of failures to answers: what the layers below the edge throw (the
// session's refusals, a full disk, a missing library, a recognizer that cannot search
// names) and the HTTP library's own refusals, each as the HttpError that answers it.
// Anything not named here is the generic internal error: its text may name stored data.
#pragma once

#include "bridge/http_error.h"

#include <exception>

namespace orv {

HttpError http_error_of(std::exception_ptr failure);

// A refusal the HTTP library made itself (an unreadable request, a body over the
// limit), by its status.
HttpError http_error_of_status(int status);

}  // namespace orv
