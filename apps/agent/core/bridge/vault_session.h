// The vault session: the agent state (master key and user) and the operations that
// change it: setup, unlock, lock, change password, backup import, and export's reading.
// No HTTP in here: refusals are SessionError, which the routes turn into answers.
//
// Thread safety: every operation may run on any worker at once.
//  - `lifecycle_mu_` serialises setup, unlock, change password, import and lock among
//    themselves (a /lock sent during an /unlock still leaves the vault locked; two
//    setups store one slot set). It is held across the key derivations.
//  - `state_mu_` guards the master key and the user and is held only to read or
//    publish them, never across a derivation, so guards and /health do not wait for one.
// Lock order: lifecycle_mu_, then state_mu_, then the vault store's own lock.
#pragma once

#include "text/json_text.h"
#include "text/secret_bytes.h"
#include "platform/thread_annotations.h"
#include "vault/vault.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orv {

enum class Refusal {
  kLocked,
  kAlreadyConfigured,
  kPasswordTooShort,
  kNotConfigured,
  kWrongSecret,
  kWrongCurrentSecret,
  kNewPasswordTooShort,
  kInvalidBackup,
};
struct SessionError {
  Refusal refusal;
};

// A secret as a request gave it: the recovery code when one is given (not empty), else
// the password. `unreadable` marks a secret of the wrong JSON type, which opens nothing.
struct Secret {
  std::optional<std::string> recovery_code;
  std::string password;
  bool unreadable = false;
};

// The state as a guard saw it; the caller works with this copy.
struct UnlockedState {
  SecretBytes master_key;
  std::optional<std::string> user_id;
};

struct ExportedBackup {
  Json blob;
  std::size_t mapping_count = 0;
};

class VaultSession {
 public:
  explicit VaultSession(LocalVault& vault) : vault_(vault) {}

  bool is_unlocked() const EXCLUDES(state_mu_);
  // The master key and user, or SessionError kLocked.
  UnlockedState require_unlocked() const EXCLUDES(state_mu_);

  // Refusals that come before a request body is looked at: kAlreadyConfigured when a slot
  // set is stored, kNotConfigured when none (or an empty one) is.
  void require_not_configured() const;
  void require_configured() const;

  // Refuses kAlreadyConfigured (before anything else), then kPasswordTooShort. Returns the
  // new recovery code; leaves the vault unlocked for `user_id`.
  std::string setup(const std::string& password, std::optional<std::string> user_id)
      EXCLUDES(lifecycle_mu_, state_mu_);
  // Refuses kNotConfigured, then kWrongSecret. Replaces the key and the user.
  void unlock(const Secret& secret, std::optional<std::string> user_id) EXCLUDES(lifecycle_mu_, state_mu_);
  void lock() EXCLUDES(lifecycle_mu_, state_mu_);
  // Refuses kWrongCurrentSecret, then kNewPasswordTooShort. Changes no state.
  void change_password(const Secret& current, const std::string& new_password)
      EXCLUDES(lifecycle_mu_, state_mu_);

  // `blob` is the request's member (nullptr when absent). Refuses kInvalidBackup (no slot
  // set), then kWrongSecret; a blob that is not an object, or mappings that do not open,
  // throw InternalFailure before anything is written. Returns the rows restored and skipped.
  LocalVault::ImportCounts import_backup(const Json* blob, const Secret& secret, const std::string& user_id)
      EXCLUDES(lifecycle_mu_, state_mu_);
  // The blob of `user_id`'s mappings under the master key that a guard copied.
  ExportedBackup export_backup(const UnlockedState& unlocked, const std::string& user_id);

 private:
  // Opens the master key from `slots`; every failure is `wrong`.
  static SecretBytes open_master_key(const Json& slots, const Secret& secret, Refusal wrong);
  void publish(SecretBytes master_key, std::optional<std::string> user_id) EXCLUDES(state_mu_);

  LocalVault& vault_;
  Mutex lifecycle_mu_ ACQUIRED_BEFORE(state_mu_);
  mutable Mutex state_mu_;
  std::optional<SecretBytes> master_key_ GUARDED_BY(state_mu_);
  std::optional<std::string> user_id_ GUARDED_BY(state_mu_);
};

}  // namespace orv
