// Turkish text rules shared by the detectors' labels, the user's terms and the restore
// of answers: case folding with the dotted and dotless i, word characters, and the
// suffix that Turkish glues to a word (directly, or after an apostrophe for proper names,
// numbers and abbreviations).
//
// Folding is one code point to one code point, so a matcher can walk the original text
// and compare folded characters without keeping a second copy or an offset map.
// All functions are pure and thread-safe; texts are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::turkish {

// The Turkish lower case of `c` for comparisons: "I" -> "ı", "İ" -> "i", every other
// code point its simple lower-case mapping (itself where it has none). Invalid code
// points map to themselves.
char32_t fold(char32_t c);
// `s` with every code point folded; invalid bytes are kept as they are.
std::string fold(std::string_view s);
// True when `a` and `b` fold to the same text.
bool equal_folded(std::string_view a, std::string_view b);
// The form in which two phrases compare equal: trimmed, folded, and every run of white
// space one blank ("  KARTAL\nProjesİ " -> "kartal projesi").
std::string fold_words(std::string_view s);

// The Turkish upper case of `c`: "i" -> "İ", "ı" -> "I", else its simple upper-case
// mapping (itself where that is not one code point).
char32_t upper(char32_t c);
std::string upper(std::string_view s);

// A letter (Lu Ll Lt Lm Lo), a number (Nd Nl No) or "_": the word characters of the
// detectors, so that "at the start of a word" means the same everywhere.
bool is_word_char(char32_t c);
bool is_letter(char32_t c);
// The apostrophes that set a suffix off a name: U+0027 and U+2019.
bool is_apostrophe(char32_t c);

// The end (byte offset) of a suffix glued to a word that ends at `pos`: letters that
// follow directly, or an apostrophe followed by at least one letter and then the letters
// after it. `pos` when no suffix stands there (an apostrophe with no letter after it is
// a quotation mark, not a suffix).
std::size_t suffix_end(std::string_view s, std::size_t pos);

// True when no word character ends just before byte `pos`: a word may start there.
bool at_word_start(std::string_view s, std::size_t pos);
// True when no word character starts at byte `pos`: a word may end there.
bool at_word_end(std::string_view s, std::size_t pos);

}  // namespace orv::turkish
