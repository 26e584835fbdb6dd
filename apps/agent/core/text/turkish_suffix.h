// The Turkish suffixes that follow a name, a number or an abbreviation, written for the
// word they follow: vowel harmony (two- and four-way), the buffer letters n, y and s,
// d/t and c/ç after a hard consonant, and the apostrophe that sets them off.
//
// A suffix chain is read whatever harmony, buffer letters and consonants it was written
// with (a model writes "[KISI_3]'ın" because KISI has back vowels), then written again for
// the real value ("Ahmet'in"). How a value ends is how it is read aloud: a word by its
// last vowel and letter, digits by the word of the last number ("146" ends in "altı"), a
// word without vowels by the names of its letters ("TBMM" ends in "me").
//
// All functions are pure and thread-safe; texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::turkish {

// How the spoken end of a value meets a suffix.
struct SpokenEnd {
  char32_t vowel = 0;        // its last vowel: one of a e ı i o ö u ü
  bool open = false;         // it ends in a vowel
  bool hard = false;         // it ends in one of f s t k ç ş h p
  bool name = false;         // a name spelt as a word (not digits, letters or an address):
                             // a plural or derivational suffix is glued to it
  bool possessive = false;   // its last word may end in the possessive -(s)I
                             // ("Mahkemesi"): a written pronominal n is kept
};

// How `value` ends when read aloud; nullopt when its end cannot be read (no letter or
// digit, a script without Turkish vowels, a number too large to name).
std::optional<SpokenEnd> spoken_end(std::string_view value);

// The Turkish word of the number that `digits` (ASCII digits) reads as; only its last
// word matters to a suffix, so "10000000146" gives "altı", "1000" "bin", "0" "sıfır".
// Empty when it is too large to name.
std::string last_number_word(std::string_view digits);

// What to write after `value` in place of `written`, the suffix a text had after a token:
// an optional apostrophe (U+0027 or U+2019) and letters. The chain is read into its
// morphemes and written again for the value, with the apostrophe the value wants
// (kept in the form written, U+0027 where none was). nullopt when the chain is not one
// these rules read, or the value's end cannot be read: the caller keeps `written`.
std::optional<std::string> inflect_suffix(std::string_view value, std::string_view written);

}  // namespace orv::turkish
