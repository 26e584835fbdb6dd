// A reader of one JSON text a value at a time, for request bodies whose DOM would cost
// several times their size beside their masking (100,000 small fields). It accepts exactly
// the texts parse_json accepts (a leading byte order mark, nesting up to kMaxJsonDepth,
// numbers by parse_json's rules) and throws JsonError where parse_json would, as it comes
// to the fault. Strings come as views of the text or, when written with escapes, of the
// arena. Not thread-safe; the text and the arena must outlive the views.
#pragma once

#include "text/json_text.h"
#include "text/text_arena.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class JsonReader {
 public:
  enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

  using Arena = TextArena;

  // Throws JsonError when the text is not valid UTF-8.
  JsonReader(std::string_view text, Arena& arena);

  // The kind of the value at the cursor.
  Kind kind();
  // An object's members: begin_object() takes its "{", then each next_member() gives a
  // name and leaves the cursor on the member's value, which must then be read or
  // skipped; false once the closing "}" is taken.
  void begin_object();
  bool next_member(std::string_view& name);
  // The string value at the cursor.
  std::string_view string();
  // The number at the cursor, as parse_json reads it.
  Json number();
  // Skips the value at the cursor, checking it; true when it is falsy (is_falsy_json).
  bool skip();
  // After the top value: nothing but space may follow.
  void finish();

 private:
  void skip_space();
  [[noreturn]] static void fail();
  char peek();
  std::string_view number_literal(bool& integral_short);
  // Decodes the string at the cursor into decoded_ when it has escapes; its view.
  std::string_view string_view_of(bool keep);

  const char* p_;
  const char* const end_;
  Arena& arena_;
  std::string decoded_;
  int depth_ = 0;
  std::vector<bool> first_;  // per open object of begin_object: no member read yet
};

}  // namespace orv
