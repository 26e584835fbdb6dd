// The compiled terms of each user, for masking: built from the vault when first needed
// and again after any change of terms, so that a request pays for the automaton only
// once per change.
//
// Thread safety: for_user may run on several threads at once. `mu_` guards the table; it
// is never held while the vault is called or a set is built (lock order: the vault's lock
// is taken with `mu_` free). Two threads that find a stale entry at once may both build
// it; the later one is kept.
#pragma once

#include "masking/terms.h"
#include "platform/thread_annotations.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace orv {

class LocalVault;
class PhraseGrammar;

class TermBook {
 public:
  // `public_bodies`: ORV_KEEP=kamu's grammar, or nullptr; it and `vault` must outlive the book.
  TermBook(LocalVault& vault, const PhraseGrammar* public_bodies);

  // The user's set, or nullptr when the user has no terms and no public bodies are kept
  // (masking then goes exactly as without terms). Throws VaultError from the vault.
  std::shared_ptr<const TermSet> for_user(const std::string& user_id) EXCLUDES(mu_);

 private:
  struct Entry {
    std::uint64_t generation = 0;
    std::shared_ptr<const TermSet> set;
  };
  // Past this many users the table starts again from empty.
  static constexpr std::size_t kMaxUsers = 64;

  LocalVault& vault_;
  const PhraseGrammar* grammar_;
  std::shared_ptr<const TermSet> bodies_only_;  // for users without terms of their own
  Mutex mu_;
  std::unordered_map<std::string, Entry> sets_ GUARDED_BY(mu_);
};

}  // namespace orv
