// The backup blob: {"v": 1, "slots", "fingerprint", "mappings_ct"[, "terms_ct"]}, where
// mappings_ct is the mappings list (one-line ASCII JSON of exported rows) sealed under the
// master key, and terms_ct, there only when the user has terms, the user's terms
// ({"mask": [{"term", "type"}...], "keep": [term...]}) sealed the same way. Readers that do
// not know terms_ct pass it over. Made by export, taken apart by import; no HTTP and no
// database in here.
#pragma once

#include "text/json_text.h"
#include "text/secret_bytes.h"
#include "vault/vault.h"

#include <optional>
#include <string>
#include <vector>

namespace orv {

// The members of a blob that an import reads. `v` is not examined.
struct BackupBlob {
  Json slots;          // never empty (see read_backup_blob)
  Json fingerprint;    // null when the blob has none
  Json mappings_ct;    // as found: null when absent, anything else when present
  Json terms_ct;       // likewise
};

// What read_backup_blob finds wrong with a blob.
enum class BlobProblem { kNotAnObject, kNoSlots };
struct BlobError {
  BlobProblem problem;
};

// `blob` is the request's member (nullptr when absent); a falsy one counts as {}.
// Throws BlobError: kNotAnObject for a blob that is not a JSON object, kNoSlots when its
// slot set is falsy.
BackupBlob read_backup_blob(const Json* blob);

// The blob of an export: slots and fingerprint as stored (null when none).
Json make_backup_blob(const std::optional<Json>& slots, const std::optional<Json>& fingerprint,
                      std::string mappings_ct, std::optional<std::string> terms_ct = std::nullopt);

// The terms as the blob seals them.
// {"mask": [{"term", "type"}...], "keep": [...]}: what GET /terms answers and a backup seals.
Json terms_json(const UserTerms& terms);
std::string terms_text(const UserTerms& terms);
// Opens terms_ct with the master key and reads the terms that may be stored (is_term_text,
// is_term_type; others are left out). Throws as open_mappings does.
UserTerms open_terms(const SecretBytes& master_key, const Json& terms_ct);

// The mappings list as the blob seals it.
std::string mappings_text(std::vector<ExportedRow> rows);

// The rows of a mappings list, in its order. Left out, as no row: elements that are not
// objects, that lack scope, entity_type, token or real_value, or that hold in one of
// these or in created_at an array, an object or binary data. Members bind as they came:
// texts and integers (however long) as text, booleans as 0/1, fractions as reals, null
// as NULL; a falsy created_at counts as absent. Anything but a list has no rows.
std::vector<ImportRow> import_rows(const Json& list);

// Opens mappings_ct with the master key and reads its rows (import_rows). Throws (never
// with stored data in the message) when it is not a string, does not open, or is not
// UTF-8 JSON.
std::vector<ImportRow> open_mappings(const SecretBytes& master_key, const Json& mappings_ct);

}  // namespace orv
