/*
 * Holds the vault's master key in memory together with the user it was opened for, and carries out
 * the steps that create, replace or drop it. Setup, unlock and import each obtain a key first and
 * publish it last, so a throw before that leaves the earlier state standing. lifecycle_mu_ is held
 * through each of those operations, locking and password changes, which therefore run one after
 * another. state_mu_ covers just the short accesses to key and user, so a request asking for the
 * unlocked state does not wait while a password is tried. Where both are held, lifecycle_mu_ comes
 * first.
 */
#include "bridge/vault_session.h"

#include "bridge/backup_format.h"
#include "crypto/key_slots.h"
#include "crypto/sealed_blob.h"
#include "bridge/internal_failure.h"
#include "platform/shared_library_table.h"
#include "text/unicode_text.h"

namespace orv {
namespace {

// Passwords are counted in code points, not bytes or UTF-16 units.
constexpr std::size_t kMinPasswordLength = 4;

}  // namespace

// Runs twice for a setup request: before the body is read, without lifecycle_mu_, and again inside
// setup() under it. The second check decides when two setups both pass the first.
void VaultSession::require_not_configured() const {
  if (vault_.is_configured()) throw SessionError{Refusal::kAlreadyConfigured};
}

void VaultSession::require_configured() const {
  const std::optional<Json> slots = vault_.get_meta("slots");
  if (!slots || (slots->is_object() && slots->empty())) throw SessionError{Refusal::kNotConfigured};
}

bool VaultSession::is_unlocked() const {
  MutexLock hold(state_mu_);
  return master_key_.has_value();
}

UnlockedState VaultSession::require_unlocked() const {
  MutexLock hold(state_mu_);
  if (!master_key_) throw SessionError{Refusal::kLocked};
  // The caller gets its own copy of the key, so a lock() during a request does not take the key
  // away from work already admitted.
  return UnlockedState{master_key_->clone(), user_id_};
}

void VaultSession::publish(SecretBytes master_key, std::optional<std::string> user_id) {
  MutexLock hold(state_mu_);
  master_key_ = std::move(master_key);
  user_id_ = std::move(user_id);
}

SecretBytes VaultSession::open_master_key(const Json& slots, const Secret& secret, Refusal wrong) {
  if (secret.unreadable) throw SessionError{wrong};
  try {
    // A non-empty recovery code wins and the password is then not tried, even if the code fails;
    // an empty code falls through to the password.
    if (secret.recovery_code && !secret.recovery_code->empty()) {
      return unlock_with_recovery(*secret.recovery_code, slots);
    }
    return unlock_with_password(secret.password, slots);
  } catch (const LibraryUnavailable&) {
    throw;  // a broken installation, not a wrong secret
  } catch (const std::exception&) {
    throw SessionError{wrong};
  }
}

std::string VaultSession::setup(const std::string& password, std::optional<std::string> user_id) {
  MutexLock lifecycle(lifecycle_mu_);
  require_not_configured();
  // For example, "şif" is four bytes in UTF-8 but three code points, so it is refused.
  if (count_code_points(password) < kMinPasswordLength) throw SessionError{Refusal::kPasswordTooShort};
  std::string recovery_code = generate_recovery_code();
  VaultKeys keys = new_vault_keys(password, recovery_code);
  vault_.set_meta("slots", keys.slots);
  vault_.set_meta("fingerprint", vault_fingerprint(keys.master_key));
  // The key slots go into the database file itself at once: a copy of the file alone
  // must open with the password just chosen.
  vault_.checkpoint();
  publish(std::move(keys.master_key), std::move(user_id));
  return recovery_code;
}

void VaultSession::unlock(const Secret& secret, std::optional<std::string> user_id) {
  MutexLock lifecycle(lifecycle_mu_);
  require_configured();
  const Json slots = *vault_.get_meta("slots");
  SecretBytes master_key = open_master_key(slots, secret, Refusal::kWrongSecret);
  publish(std::move(master_key), std::move(user_id));
}

void VaultSession::lock() {
  // Waits for a running unlock or import, so that its publish cannot undo this lock afterwards.
  MutexLock lifecycle(lifecycle_mu_);
  MutexLock hold(state_mu_);
  master_key_.reset();
}

// The master key stays the same, so the published state remains valid and nothing sealed with it
// is rewritten. It also works while the vault is locked, since the key is opened from the slots.
void VaultSession::change_password(const Secret& current, const std::string& new_password) {
  MutexLock lifecycle(lifecycle_mu_);
  const std::optional<Json> slots = vault_.get_meta("slots");
  if (!slots) throw SessionError{Refusal::kWrongCurrentSecret};
  const SecretBytes master_key = open_master_key(*slots, current, Refusal::kWrongCurrentSecret);
  if (count_code_points(new_password) < kMinPasswordLength) throw SessionError{Refusal::kNewPasswordTooShort};
  // The new slot takes the old one's place; every other slot stays as it was.
  vault_.set_meta("slots", add_slot(master_key, "password", new_password, *slots));
  vault_.checkpoint();
}

LocalVault::ImportCounts VaultSession::import_backup(const Json* blob_member, const Secret& secret, const std::string& user_id) {
  MutexLock lifecycle(lifecycle_mu_);
  BackupBlob blob;
  try {
    blob = read_backup_blob(blob_member);
  } catch (const BlobError& e) {
    if (e.problem == BlobProblem::kNoSlots) throw SessionError{Refusal::kInvalidBackup};
    throw InternalFailure("backup blob is not an object");
  }
  // The secret is tried against the backup's own slots, not those of the vault here.
  SecretBytes master_key = open_master_key(blob.slots, secret, Refusal::kWrongSecret);
  // Any failure up to here writes nothing; then three separate commits and the state.
  const std::vector<ImportRow> rows = open_mappings(master_key, blob.mappings_ct);
  const UserTerms terms = blob.terms_ct.is_null() ? UserTerms{} : open_terms(master_key, blob.terms_ct);
  const LocalVault::ImportCounts counts = vault_.import_mappings(user_id, rows);
  // The terms merge with those there, as far as the limit allows.
  std::vector<TermChange> changes;
  for (const MaskTermRow& m : terms.mask) changes.push_back({TermKind::kMask, m.term, m.type});
  for (const std::string& k : terms.keep) changes.push_back({TermKind::kKeep, k, {}});
  vault_.add_terms(user_id, changes, true);
  // From here on the vault opens with the backup's secrets; its previous slots are replaced, not
  // merged.
  vault_.set_meta("slots", blob.slots);
  vault_.set_meta("fingerprint", blob.fingerprint);
  vault_.checkpoint();
  publish(std::move(master_key), user_id);
  return counts;
}

ExportedBackup VaultSession::export_backup(const UnlockedState& unlocked, const std::string& user_id) {
  const std::optional<Json> slots = vault_.get_meta("slots");
  std::vector<ExportedRow> rows = vault_.export_mappings(user_id);
  // Counted before the rows are moved away below.
  const std::size_t count = rows.size();
  std::string sealed = seal_blob(unlocked.master_key, mappings_text(std::move(rows)));
  // A user without terms gets the blob of before.
  const UserTerms terms = vault_.list_terms(user_id);
  std::optional<std::string> sealed_terms;
  if (!terms.mask.empty() || !terms.keep.empty()) sealed_terms = seal_blob(unlocked.master_key, terms_text(terms));
  const std::optional<Json> fingerprint = vault_.get_meta("fingerprint");
  return ExportedBackup{make_backup_blob(slots, fingerprint, std::move(sealed), std::move(sealed_terms)), count};
}

}  // namespace orv
