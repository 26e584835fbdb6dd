/*
 * Pins down how the JSON helpers write, parse and stream text, mostly by comparing two
 * implementations on the same input. The writer tests check exact output, and parse_json is held
 * to the JSON library's own parser on random bodies and long objects. JsonReader is then held to
 * parse_json, so a change in what parse_json accepts also moves what the reader must accept.
 * Refusals must arrive as JsonError, since another exception type escapes the catch blocks and
 * fails the test. The random tests use fixed seeds, and each test builds its own input.
 */
#include "text/json_text.h"
#include "text/json_reader.h"

#include "text/unicode_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orv {
namespace {

// The expected text has a space after each colon and comma, unlike dump(), and keeps "password"
// before "list", which sorted names would reverse.
TEST(AsciiJson, WritesTheOneLineForm) {
  Json v = Json::object();
  v["password"] = Json{{"salt", "a/b"}, {"iters", 600000}};
  v["list"] = Json::array({1, true, nullptr, "x"});
  EXPECT_EQ(to_ascii_json(v),
            R"({"password": {"salt": "a/b", "iters": 600000}, "list": [1, true, null, "x"]})");
  // 32 hex digits plus the two quotes make 34 bytes, so nothing in such a string gets escaped.
  EXPECT_EQ(to_ascii_json(Json("0123456789abcdef0123456789abcdef")).size(), 34u);
}

// The bounds matter: 0x7f is escaped although it is ASCII, while "/" stays bare. A character above
// U+FFFF becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give d83d
// and lower ten bits 0x200 give de00.
TEST(AsciiJson, EscapesEverythingOutsidePrintableAscii) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"çŞğİı", R"("\u00e7\u015e\u011f\u0130\u0131")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"\"\\/", R"("\"\\/")"},
      {"\U0001F600", R"("\ud83d\ude00")"},
      {"\u00a0\u2028", R"("\u00a0\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_ascii_json(Json(c.in)), c.out) << c.in;
  // Member names are escaped the same way.
  EXPECT_EQ(to_ascii_json(Json{{"ş", 1}}), R"({"\u015f": 1})");
  // A byte that is not UTF-8 has no code point to escape, so the writer must throw rather than
  // substitute one.
  EXPECT_THROW(to_ascii_json(Json("\xff")), JsonError);
}

TEST(AsciiJson, RoundTripsThroughTheParser) {
  const Json v = {{"k", "İstanbul \U0001F600 \x7f"}, {"n", -5}};
  EXPECT_EQ(parse_json(to_ascii_json(v)), v);
}

// The value of "a" has 30 digits, more than 64 bits hold, and a double would keep only about 17 of
// them. integer_text gives the digits for short and long integers alike, and nullopt for a
// fraction such as 1.5.
TEST(ParseJson, KeepsIntegersOfAnyLengthExactly) {
  const Json v = parse_json(R"({"a": 123456789012345678901234567890, "b": -98765432109876543210987, "c": 12, "d": 1.5})");
  EXPECT_TRUE(is_big_integer(v["a"]));
  EXPECT_EQ(integer_text(v["a"]).value(), "123456789012345678901234567890");
  EXPECT_EQ(integer_text(v["b"]).value(), "-98765432109876543210987");
  EXPECT_EQ(integer_text(v["c"]).value(), "12");
  EXPECT_FALSE(integer_text(v["d"]).has_value());
  EXPECT_EQ(to_ascii_json(v["a"]), "123456789012345678901234567890");
  // Members keep their order.
  EXPECT_EQ(v.begin().key(), "a");
}

TEST(ParseJson, RefusesMalformedText) {
  for (const char* bad : {"", "{", "{\"a\":1} x", "{\"a\":\"\xff\"}", R"({"a":"\ud800"})",
                          "[1,]", "nul"}) {
    EXPECT_THROW(parse_json(bad), JsonError) << bad;
  }
  // The brackets balance, so depth alone can cause the refusal; the same shape one level shallower
  // must parse.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_THROW(parse_json(deep), JsonError);
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(parse_json(ok));
  // Must end in JsonError as well, not in an exhausted stack from one recursion per bracket.
  std::string very_deep(100000, '[');
  EXPECT_THROW(parse_json(very_deep), JsonError);
}

// Pieces of request bodies, well-formed or not, for the comparison with the library's
// own parser: objects of texts take a shorter road through parse_json. (Integers stay
// short here: past 64 bits parse_json keeps digits the library turns into a double.)
const std::vector<std::string>& body_pieces() {
  // The bare quote is listed three times to be drawn more often, which opens and closes more
  // strings.
  static const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ":", ",", " ", "\n", "\t", "\r", "\"", "\"", "\"", "\"text\"", "\"scope\"",
      "a", "Ş", "ı", "\U0001F600", "\u00a0", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\b", "\\f", "\\r",
      "\\u0041", "\\ud83d\\ude00", "\\ud800", "\\x", "\\u00e7", "\\u015F", "\\uD83D\\uDE00", "\\uDC00",
      "\\u0000", "\\u12", "\\ud83d\\u0041", "\\ud83d", "\\u", "\\", "\x01", "\x1f", "\x7f", "\xff", "\xc3",
      "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80", "\xef\xbb\xbf", "true", "false", "null", "tru",
      "1", "-0", "1.5e3", "{}", "[]", "/", "Davacı vekili dilekçesinde belirtilen hususları yineleyerek"};
  return pieces;
}

TEST(ParseJson, AgreesWithTheLibraryParserOnEveryBody) {
  std::mt19937 rng(11);
  const auto& pieces = body_pieces();
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  auto text = [&](int max_pieces) {
    std::string s;
    for (int i = std::uniform_int_distribution<int>(0, max_pieces)(rng); i > 0; --i) s += pieces[pick(rng)];
    return s;
  };
  int agreed_objects = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string body;
    if (round % 3 == 0) {
      body = text(12);  // anything
    } else {
      // Mostly well-formed objects of texts and literals, with an odd piece now and then.
      body = round % 5 == 0 ? " {" : "{";
      const int members = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int m = 0; m < members; ++m) {
        if (m > 0) body += round % 7 == 0 ? " , " : ",";
        // In every fourth round all members are called "text", so objects with two or more members
        // also exercise repeated names.
        body += "\"" + (round % 4 == 0 ? std::string("text") : text(2)) + "\":";
        const int kind = std::uniform_int_distribution<int>(0, 7)(rng);
        if (kind == 6) {  // a list of texts, as /unmask/tokens reads
          body += "[\"" + text(3) + "\"" + (round % 2 ? ", \"" + text(3) + "\"" : "") + "]";
        } else if (kind == 7) {  // a field spec, as /mask/fields reads
          body += "{\"value\": \"" + text(4) + "\", \"type\": " + (round % 2 ? "null" : "\"KISI\"") + "}";
        } else {
          body += kind == 0 ? "true" : kind == 1 ? "null" : kind == 2 ? text(2) : "\"" + text(4) + "\"";
        }
      }
      body += round % 11 == 0 ? "} " : "}";
      // The offset counts bytes, so the piece may split a multi-byte character and leave invalid
      // UTF-8 behind.
      if (round % 13 == 0) body.insert(std::uniform_int_distribution<std::size_t>(0, body.size())(rng), pieces[pick(rng)]);
    }
    Json expected;
    bool expected_ok = true;
    try {
      expected = Json::parse(body);
    } catch (const Json::exception&) {
      expected_ok = false;
    }
    try {
      const Json got = parse_json(body);
      ASSERT_TRUE(expected_ok) << "accepted: " << body;
      // The library's equality takes 1 and 1.0 as the same; the dump comparison after it also
      // tells integers from floating-point numbers.
      ASSERT_EQ(got, expected) << body;
      ASSERT_EQ(got.dump(), expected.dump()) << body;  // member order too
      if (got.is_object()) ++agreed_objects;
    } catch (const JsonError&) {
      ASSERT_FALSE(expected_ok) << "refused: " << body;
    }
  }
  // Without this floor the test could pass with both parsers refusing nearly everything. About
  // 20000 of the 30000 rounds build an object.
  EXPECT_GT(agreed_objects, 5000);  // the comparison did reach the short road
}

TEST(ParseJson, RepeatedNameKeepsItsPlaceAndTakesTheLastValue) {
  const Json v = parse_json(R"({"a": "1", "b": true, "a": null})");
  EXPECT_EQ(v.dump(), R"({"a":null,"b":true})");
}

// Long objects (the fields of a large form) are read through an index of their names:
// the same members in the same order as the library's parser, repeats included.
TEST(ParseJson, LongObjectsAgreeWithTheLibraryParser) {
  std::mt19937 rng(5);
  for (const int members : {15, 16, 17, 40, 3000}) {
    std::string body = "{";
    for (int m = 0; m < members; ++m) {
      if (m > 0) body += ",";
      // About one name in five repeats an earlier one, before and after the index starts.
      const int name = m > 0 && rng() % 5 == 0 ? static_cast<int>(rng() % m) : m;
      // The value carries m, not the name's number: if member 7 is named "f3" it still holds "v7",
      // so keeping the wrong one of two repeats shows up in the dump.
      body += "\"f" + std::to_string(name) + "\": {\"value\": \"v" + std::to_string(m) + "\"}";
    }
    body += "}";
    const Json got = parse_json(body);
    const Json expected = Json::parse(body);
    EXPECT_EQ(got.dump(), expected.dump()) << members << " members";
  }
}

// The names run downwards, k2 to k0, so an object that sorted its members would fail.
TEST(JsonObject, AppendedMembersKeepTheirOrder) {
  Json o = Json::object();
  for (int i = 0; i < 3; ++i) append_new_member(o, "k" + std::to_string(2 - i), Json(i));
  EXPECT_EQ(o.dump(), R"({"k2":0,"k1":1,"k0":2})");
  EXPECT_EQ(o["k1"], 1);
}

TEST(JsonString, WritesWhatDumpWrites) {
  std::mt19937 rng(5);
  const std::string alphabet[] = {"a", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1f",
                                  "\x7f", "ç", "İ", "\u2028", "\U0001F600", "\xff", "\xc3", "\xed\xa0\x80",
                                  "\xf0\x8f\xbf\xbf", "abcdefghij"};
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (int i = std::uniform_int_distribution<int>(0, 30)(rng); i > 0; --i) {
      s += alphabet[std::uniform_int_distribution<std::size_t>(0, std::size(alphabet) - 1)(rng)];
    }
    // The leading "x" shows that append_json_string adds to the text already there instead of
    // replacing it.
    std::string out = "x";
    // dump() throws its own exception on invalid UTF-8, so outputs are compared for valid strings
    // only. This also ties is_valid_utf8 to what append_json_string refuses.
    if (is_valid_utf8(s)) {
      append_json_string(out, s);
      ASSERT_EQ(out, "x" + Json(s).dump()) << s;
    } else {
      ASSERT_THROW(append_json_string(out, s), JsonError) << s;
    }
  }
}

// The value-by-value reader of large bodies against parse_json (whose full path is the
// JSON library's parser): the same texts accepted, the same value falsy, the same strings.
TEST(JsonReader, AcceptsWhatParseJsonAcceptsAndReadsTheSameStrings) {
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  const std::string deep_bad = std::string(513, '[') + std::string(513, ']');
  // Texts with a NUL inside are built with an explicit length, because a plain literal would stop
  // there: "1\0" would shrink to "1", a valid number.
  const std::string texts[] = {
      "{}", "{ }", "[]", "[ ]", "\"\"", "\"a\"", "0", "-0", "0.0", "-0.0", "0e5", "1e-400", "1e400", "-1e400",
      "1", "1.5", "123456789012345678901234567890", std::string(400, '9'), "01", "1.", ".5", "-", "+1", "1e",
      "1e+", "null", "nul", "true", "false", "[1,]", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{\"a\":1 \"b\":2}",
      "[1 2]", "\xEF\xBB\xBF{}", " \xEF\xBB\xBF{}", "{} x", "{}  \n", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud83d\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\x\"", "\"a\nb\"", "\"\xC3\"", "\"\xC3\xBC\"", "\"\\u00FC\"",
      "{\"a\":{\"b\":[null,{\"c\":\"d\"}]}}", "{\"a\":1,\"a\":2}", std::string("{}\0\xFF", 4), std::string("1\0", 2),
      std::string("\"a\0\"", 4), std::string("[\0]", 3), std::string("tr\0ue", 6), deep_ok, deep_bad, "", " ", "[\"\\/\"]",
  };
  for (const std::string& text : texts) {
    std::optional<Json> parsed;
    try {
      parsed = parse_json(text);
    } catch (const JsonError&) {
    }
    JsonReader::Arena arena;
    std::optional<bool> falsy;
    try {
      JsonReader r(text, arena);
      const bool f = r.skip();
      r.finish();
      // Set only once finish() has returned, so text left over after a complete value counts as a
      // refusal, as it does for parse_json.
      falsy = f;
    } catch (const JsonError&) {
    }
    // Has to be an ASSERT: the next line dereferences falsy whenever parse_json accepted the text.
    ASSERT_EQ(falsy.has_value(), parsed.has_value()) << text;
    if (parsed) EXPECT_EQ(*falsy, is_falsy_json(*parsed)) << text;
  }
  // Strings with and without escapes, as parse_json decodes them; numbers as it reads them.
  const std::string body = R"({"k\u00fc": "a\"b\\c\n\u0131\ud83d\ude00", "plain": "düz", "n": 12345678901234567890123, "f": -2.5e3})";
  const Json dom = parse_json(body);
  JsonReader::Arena arena;
  JsonReader r(body, arena);
  r.begin_object();
  std::vector<std::string> names;
  // Each name is copied out of its view before the value is read, and the copy serves as the key
  // into dom. kind() picks the one call that consumes the value before next_member moves on.
  for (std::string_view name; r.next_member(name);) {
    names.emplace_back(name);
    if (r.kind() == JsonReader::Kind::kString) {
      EXPECT_EQ(r.string(), dom[names.back()].get<std::string>());
    } else {
      EXPECT_EQ(r.number(), dom[names.back()]);
    }
  }
  r.finish();
  EXPECT_EQ(names, (std::vector<std::string>{"kü", "plain", "n", "f"}));
}

}  // namespace
}  // namespace orv
