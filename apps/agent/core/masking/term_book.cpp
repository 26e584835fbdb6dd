/*
 * Hands out each user's compiled term set from a table keyed by user id, rebuilding an entry when
 * the vault's terms generation differs from the one stored with it.
 */
#include "masking/term_book.h"

#include "vault/vault.h"

namespace orv {

TermBook::TermBook(LocalVault& vault, const PhraseGrammar* public_bodies)
    : vault_(vault),
      grammar_(public_bodies),
      bodies_only_(public_bodies ? std::make_shared<const TermSet>(std::vector<MaskTerm>{}, std::vector<std::string>{},
                                                                   public_bodies)
                                 : nullptr) {}

std::shared_ptr<const TermSet> TermBook::for_user(const std::string& user_id) {
  // Read before the terms, so that a change committed meanwhile leaves this entry stale.
  const std::uint64_t generation = vault_.terms_generation();
  {
    MutexLock hold(mu_);
    if (const auto it = sets_.find(user_id); it != sets_.end() && it->second.generation == generation) {
      return it->second.set;
    }
  }
  UserTerms terms = vault_.list_terms(user_id);
  std::shared_ptr<const TermSet> set;
  if (terms.mask.empty() && terms.keep.empty()) {
    // May be null; the null is stored like a set, so later calls at this generation skip
    // list_terms.
    set = bodies_only_;
  } else {
    std::vector<MaskTerm> mask;
    mask.reserve(terms.mask.size());
    for (MaskTermRow& m : terms.mask) mask.push_back({std::move(m.term), std::move(m.type)});
    set = std::make_shared<const TermSet>(std::move(mask), terms.keep, grammar_);
  }
  MutexLock hold(mu_);
  // Only a new user arriving at 64 entries empties the table; refreshing a present one does not.
  // Sets already handed out live on through their shared_ptr.
  if (sets_.size() >= kMaxUsers && !sets_.contains(user_id)) sets_.clear();
  sets_[user_id] = Entry{generation, set};
  return set;
}

}  // namespace orv
