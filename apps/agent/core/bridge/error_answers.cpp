#include "bridge/error_answers.h"

#include "bridge/vault_session.h"
#include "ner_api/ner_provider.h"
#include "platform/shared_library_table.h"
#include "text/messages.h"
#include "vault/vault.h"

#include <string>

namespace orv {
namespace {

HttpError answer_for(Refusal r) {
  switch (r) {
    case Refusal::kLocked: return {423, msg::kVaultLocked};
    case Refusal::kAlreadyConfigured: return {409, msg::kAlreadyConfigured};
    case Refusal::kPasswordTooShort: return {400, msg::kPasswordTooShort};
    case Refusal::kNotConfigured: return {404, msg::kNotConfigured};
    case Refusal::kWrongSecret: return {401, msg::kWrongSecret};
    case Refusal::kWrongCurrentSecret: return {401, msg::kWrongCurrentSecret};
    case Refusal::kNewPasswordTooShort: return {400, msg::kNewPasswordTooShort};
    case Refusal::kInvalidBackup: return {400, msg::kInvalidBackup};
  }
  return {500, msg::kInternalError};
}

}  // namespace

HttpError http_error_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    return e;
  } catch (const SessionError& e) {
    return answer_for(e.refusal);
  } catch (const NerUnavailable& e) {
    // Masking that could not search names when it had to: nothing was recorded, and the
    // panel may ask again (when that is known, after Retry-After). A browser shows the
    // panel Retry-After only when the answer exposes it.
    HttpError answer{503, e.detail};
    if (e.retry_after) {
      answer.headers = {{"Retry-After", std::to_string(*e.retry_after)},
                        {"Access-Control-Expose-Headers", "Retry-After"}};
    }
    return answer;
  } catch (const LibraryUnavailable& e) {
    return {500, e.reason};
  } catch (const VaultError& e) {
    if (e.problem == VaultProblem::kDiskFull) return {500, msg::kVaultDiskFull};
  } catch (...) {
  }
  return {500, msg::kInternalError};
}

HttpError http_error_of_status(int status) {
  switch (status) {
    case 404: return {404, msg::kNotFound};
    case 413: return {413, msg::kPayloadTooLarge};
    case 500: return {500, msg::kInternalError};
    default: return {status, status < 500 ? msg::kBadRequest : msg::kInternalError};
  }
}

}  // namespace orv
