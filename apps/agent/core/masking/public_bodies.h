// The built-in keep list of ORV_KEEP=kamu: Turkish public bodies and legal sources (the
// high courts and their chambers and boards, courts and offices named by place, number
// and kind, ministries, the Grand National Assembly, the Official Gazette, the
// data-protection authority, bar associations, and the codes by name and abbreviation).
// They are not personal data, and the cloud's answer is better when it sees them.
#pragma once

#include "masking/phrase_grammar.h"

namespace orv {

// Built once, on first use; thread-safe.
const PhraseGrammar& public_bodies();

}  // namespace orv
