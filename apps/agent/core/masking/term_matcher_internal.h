// What the files of the term matcher share: the symbols the automaton reads, the bits of
// a character's table entry, and the hashes of the terms' first symbols and bytes. Private
// to term_matcher*.cpp: the build (term_matcher_build.cpp), the filter of where a term may
// start in any case (term_matcher_start_filter.cpp) and the scan (term_matcher.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::term_matcher_internal {

// The automaton reads symbols, not code points: a run of white space is one blank, and a
// word start is marked by a symbol of its own before the word's first character. A term
// that begins with a word character begins with that mark, so it can only be found
// where a word starts, and the automaton does not wander through the middle of words:
// inside a word it stays at the root.
constexpr std::uint16_t kOther = 0;  // a character that no term holds
constexpr std::uint16_t kBlank = 1;
constexpr std::uint16_t kWordStart = 2;
constexpr std::uint16_t kFirstChar = 3;

// Code points below this have their symbol in a table (Latin letters with Turkish ones).
constexpr char32_t kDirect = 0x250;
// A state with this many children gets a full row.
constexpr std::size_t kRowFrom = 4;
// States this deep and shallower are numbered breadth first (the word-start mark and two
// characters).
constexpr std::size_t kTopDepth = 3;

// Code points below this (one and two bytes of UTF-8) are read through a table.
constexpr char32_t kNear = 0x800;
constexpr std::uint32_t kWordBit = 1u << 16;
constexpr std::uint32_t kSpaceBit = 1u << 17;
constexpr std::size_t kPairBits = std::size_t{1} << 16;
constexpr std::size_t kTripleBits = std::size_t{1} << 18;

// The hashes of a term's first three bytes and of its first two symbols into bit sets.

inline std::size_t triple_key(unsigned b0, unsigned b1, unsigned b2) {
  const std::uint32_t x = (b0 << 16) | (b1 << 8) | b2;
  return (x * 0x9E3779B1u) >> (32 - 18);
}

inline std::size_t pair_key(std::uint32_t first, std::uint32_t second) { return (first * 65599u + second) & (kPairBits - 1); }

}  // namespace orv::term_matcher_internal
