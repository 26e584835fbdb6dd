/*
 * Checks that JSON is written as one line of printable ASCII and read back without loss. The
 * writer is compared byte for byte, with a blank after each colon and comma. The parser has to
 * keep integers of any length, and to refuse malformed text and nesting beyond kMaxJsonDepth with
 * a JsonError.
 */
#include "json_text.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(AsciiJson, WritesTheOneLineForm) {
  Json v = Json::object();
  v["password"] = Json{{"salt", "a/b"}, {"iters", 600000}};
  v["list"] = Json::array({1, true, nullptr, "x"});
  EXPECT_EQ(to_ascii_json(v),
            R"({"password": {"salt": "a/b", "iters": 600000}, "list": [1, true, null, "x"]})");
  // 32 characters and the two quotes.
  EXPECT_EQ(to_ascii_json(Json("0123456789abcdef0123456789abcdef")).size(), 34u);
}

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
  // A byte that is not UTF-8 throws; it is not replaced.
  EXPECT_THROW(to_ascii_json(Json("\xff")), JsonError);
}

TEST(AsciiJson, RoundTripsThroughTheParser) {
  const Json v = {{"k", "İstanbul \U0001F600 \x7f"}, {"n", -5}};
  EXPECT_EQ(parse_json(to_ascii_json(v)), v);
}

TEST(ParseJson, KeepsIntegersOfAnyLengthExactly) {
  const Json v = parse_json(R"({"a": 123456789012345678901234567890, "b": -98765432109876543210987, "c": 12, "d": 1.5})");
  // Thirty digits do not fit in 64 bits, so the value must not pass through a machine integer or a
  // double.
  EXPECT_TRUE(is_big_integer(v["a"]));
  EXPECT_EQ(integer_text(v["a"]).value(), "123456789012345678901234567890");
  EXPECT_EQ(integer_text(v["b"]).value(), "-98765432109876543210987");
  EXPECT_EQ(integer_text(v["c"]).value(), "12");
  // A fraction has no integer text.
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
  // One level too many, though well formed; the limit itself passes below.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_THROW(parse_json(deep), JsonError);
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(parse_json(ok));
  // Never closed, and deep enough to strain a parser that recurses without a limit.
  std::string very_deep(100000, '[');
  EXPECT_THROW(parse_json(very_deep), JsonError);
}

}  // namespace
}  // namespace orv
