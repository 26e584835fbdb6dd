// Restoring a whole answer: every token the vault knows is put back, also where a model
// bent it ([KİŞİ_3], [kisi_3], [ KISI 3 ], [KISI-3], \[KISI\_3\], a bare KISI_3 as a word
// of its own), and a Turkish suffix glued to it is written again for the real value
// ("[KISI_3]'ın" -> "Ahmet'in"). Only forms that read back to a known token change; what
// looks like a token and is not known is left as it stands and listed.
//
// Thread safety: as the rest of the masking engine (no state; each vault call is
// serialised by the vault). Failures: a VaultError from a lookup ends the call; nothing
// is written to the vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class LocalVault;

struct RestoreResult {
  std::string text;
  std::int64_t restored = 0;          // occurrences put back
  std::int64_t bent = 0;              // of them, those found in a bent form
  std::vector<std::string> unknown;   // token-shaped texts left as they stand, once each
};

// Resolves tokens in `scope` of the user when one is given, else across the user's
// scopes, where a token that stands for different values in two scopes (or two tokens
// whose bent forms read alike) is left and listed under `unknown`. A token written
// exactly as recorded is looked up as written; a bent form resolves through the user's
// tokens read back the same way (type folded to ASCII capitals, the number as written).
// `unknown` lists texts of the token pattern and bent forms of a type the user has or
// detection makes; other bracketed text ("[Madde 5]") is ordinary text.
RestoreResult restore_text(std::string_view text, LocalVault& vault, const std::string& user_id,
                           const std::optional<std::string>& scope);

namespace restore_internal {

// A token-like form found in a text: its bytes [begin, end), the token it reads as with
// its type as written ("[kisi_3]") and with its type folded ("[KISI_3]").
struct Form {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string as_written;
  std::string folded;
  std::string folded_type;
  bool bare = false;       // no brackets
  bool canonical = false;  // the token pattern "\[([A-Z0-9ÇĞİÖŞÜ]{2,})_(\d+)\]" as it stands
};

// Every form in `text`, left to right, without overlap.
std::vector<Form> find_forms(std::string_view text);

// The folded reading of a recorded token's text ("[İl_3]" -> "[IL_3]"); empty when the
// text is not "[" type "_" digits "]".
std::string folded_token(std::string_view token);

}  // namespace restore_internal

}  // namespace orv
