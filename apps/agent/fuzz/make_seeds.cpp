// Writes the seed corpora of the fuzz targets into <dir>/<target>/. Seeds that hold key
// slots or sealed blobs are made here with the crypto core (slots with one PBKDF2 round,
// blobs under the open_blob test key); the rest are written out as they stand.
//
//   fuzz_seed_maker apps/agent/fuzz/corpus
#include "bridge/routes.h"
#include "fuzz_support.h"
#include "text/json_text.h"
#include "crypto/key_slots.h"
#include "crypto/sealed_blob.h"

#include <cstdio>
#include <fstream>
#include <iostream>

using orv::Json;

namespace {

// Main sets this once from its argument before the first seed call, and seed resolves every target
// directory against it.
std::filesystem::path g_root;

// Creates the target's directory on first need and writes one file there. The name is the file
// name, so two seeds of one target need different names: the later write would replace the earlier
// file.
void seed(const char* target, const std::string& name, std::string_view content) {
  const std::filesystem::path dir = g_root / target;
  // Quiet when the directory already exists, so every call can ask for it, and it throws when it
  // cannot be created.
  std::filesystem::create_directories(dir);
  // Binary mode with an explicit length keeps NUL bytes, lone CRs and LFs exactly as given. The
  // temporary stream flushes and closes at the end of the statement.
  std::ofstream(dir / name, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Puts one control byte ahead of the payload, so with_selector(4, "{}") is the three bytes 04 7b
// 7d. The payload may hold NULs, since it travels as a view with its length.
std::string with_selector(std::uint8_t sel, std::string_view rest) {
  std::string s(1, static_cast<char>(sel));
  s.append(rest);
  return s;
}

// A fixed 32-byte key: byte i is i * 13 + salt modulo 256. With salt 1 it starts 1, 14, 27, and
// byte 20 wraps from 261 to 5. Equal salts give equal keys, different salts differ in every byte.
orv::SecretBytes test_key(std::uint8_t salt) {
  orv::SecretBytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(i * 13 + salt);
  return k;
}

// Builds one mapping row with all five members as text. The time is a constant, so the rows are
// the same on every run.
Json row(const char* scope, const char* type, const char* token, const char* value) {
  Json r = Json::object();
  r["scope"] = scope;
  r["entity_type"] = type;
  r["token"] = token;
  r["real_value"] = value;
  r["created_at"] = "2024-05-01T09:30:00.123456+00:00";
  return r;
}

// Three well-formed rows over two scopes, used for the blob, backup and import seeds. The odd-rows
// seed relies on the first one, since its extra rows clash with that token and value.
Json sample_rows() {
  Json rows = Json::array();
  rows.push_back(row("clients", "TCKN", "[TCKN_1]", "10000000146"));
  rows.push_back(row("clients", "KISI", "[KISI_1]", "Ay\u015fe Y\u0131lmaz"));
  rows.push_back(row("dava-12", "IBAN", "[IBAN_1]", "TR330006100519786457841326"));
  return rows;
}

}  // namespace

// Writes one group of seeds per fuzz target. Exceptions from the crypto calls or from an unknown
// route are not caught, so such a failure ends the run instead of leaving a seed out unnoticed.
// Seeds with slots or blobs differ between runs, because their salts and IVs are drawn fresh.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seed_maker <corpus dir>\n";
    return 2;
  }
  g_root = argv[1];

  // ---- fuzz_json: bodies of every route and the shapes the parser must handle.
  seed("fuzz_json", "mask-text", R"({"text": "TC: 10000000146.", "scope": "clients", "user_id": "u1"})");
  seed("fuzz_json", "mask-fields", R"({"fields": {"ad": {"value": "Ay\u015fe Y\u0131lmaz", "type": "KISI"}, "no": {"value": 10000000146}, "bos": null, "f": {"value": 1.5e3}}})");
  seed("fuzz_json", "unmask", R"({"tokens": ["[TCKN_1]", "[KISI_9]", "[TCKN_1]"], "user_id": null})");
  // The first two lie outside 64 bits. The next two are the edges that still fit, 2^64 - 1
  // unsigned and -2^63 signed, and the last two are zero and negative zero.
  seed("fuzz_json", "big-integers", R"([123456789012345678901234567890, -98765432109876543210, 18446744073709551615, -9223372036854775808, 0, -0])");
  // Every short escape, an escaped NUL, and a surrogate pair that must join into one character,
  // U+1F600.
  seed("fuzz_json", "escapes", R"({"a": "\u0000\u001f\"\\\/\b\f\n\r\t", "b": "\ud83d\ude00 \u0130stanbul", "\u00e7": [true, false, null]})");
  // 1e-320 is a subnormal double, the third number is the largest finite one, and 1e400 is beyond
  // the range.
  seed("fuzz_json", "floats", R"([0.1, 1e-320, 1.7976931348623157e308, -2.5E+10, 1e400])");
  seed("fuzz_json", "nested", std::string(40, '[') + std::string(40, ']'));
  seed("fuzz_json", "duplicate-keys", R"({"k": 1, "k": 2, "": {}})");
  // An ordinary literal this time, so the file holds raw UTF-8 of two, three and four bytes, among
  // it the line separator U+2028.
  seed("fuzz_json", "utf8", "{\"t\": \"\xc3\xa7\xc4\x9f\xc4\xb1\xc5\x9f \xe2\x80\xa8 \xf0\x9f\x98\x80\"}");

  // ---- fuzz_unb64
  seed("fuzz_unb64", "plain", "YWJjZA==");
  // Line breaks between the groups are skipped, which leaves abc, def and g.
  seed("fuzz_unb64", "lines", "YWJj\nZGVm\r\nZw==");
  // The padding closes a group early and more text follows it.
  seed("fuzz_unb64", "early-pad", "YQ==YWJj");
  // Five alphabet characters: the fifth brings 6 bits, too few for another byte.
  seed("fuzz_unb64", "bad-pad", "YWJjZ=");
  // Without the skipped characters this is YWJjZA, six alphabet characters that lack their
  // padding.
  seed("fuzz_unb64", "skipped", "*Y-W_J.j ZA");
  seed("fuzz_unb64", "non-ascii", "YWJj\xc3\xa7");

  // ---- fuzz_open_slot: "<secret>\n<slot or slot set>"
  {
    // One master key wrapped twice, under a password and under a recovery code, so either secret
    // can open the set. Round counts of 1 and 2 keep each execution short.
    const orv::SecretBytes mk = test_key(1);
    const Json slot = orv::make_slot(mk, "fuzz", 1);
    const Json rec = orv::make_slot(mk, orv::normalize_code("FUZZ-0000-1111-2222"), 2);
    Json set = Json::object();
    set["password"] = slot;
    set["recovery"] = rec;
    seed("fuzz_open_slot", "slot", "fuzz\n" + orv::to_ascii_json(slot));
    // Differs from the right secret in the case of one letter, which is enough to derive another
    // key.
    seed("fuzz_open_slot", "slot-wrong-secret", "fuzZ\n" + orv::to_ascii_json(slot));
    seed("fuzz_open_slot", "slot-set", "fuzz\n" + orv::to_ascii_json(set));
    // normalize_code turns o into 0 and i into 1, so this typed form gives the same
    // FUZZ000011112222 as the code the slot was made with.
    seed("fuzz_open_slot", "slot-set-code", "fuzz-oooo-iiii-2222\n" + orv::to_ascii_json(set));
    // A working copy that is damaged in one way at a time.
    Json odd = slot;
    odd["iters"] = "1";
    seed("fuzz_open_slot", "iters-text", "fuzz\n" + orv::to_ascii_json(odd));
    odd["iters"] = 0;
    seed("fuzz_open_slot", "iters-zero", "fuzz\n" + orv::to_ascii_json(odd));
    // The count is made valid again first, so the IV is the one thing wrong: AAAA decodes to 3
    // bytes where 12 are needed.
    odd["iters"] = 1;
    odd["iv"] = "AAAA";
    seed("fuzz_open_slot", "short-iv", "fuzz\n" + orv::to_ascii_json(odd));
    // Starts over from the intact slot, which drops the short IV before the member is removed.
    odd = slot;
    odd.erase("wrapped");
    seed("fuzz_open_slot", "no-wrapped", "fuzz\n" + orv::to_ascii_json(odd));
    seed("fuzz_open_slot", "not-object", "fuzz\n[1, 2]");
  }

  // ---- fuzz_open_blob: blobs sealed under the test key.
  {
    seed("fuzz_open_blob", "empty", orv::seal_blob(orv::fuzz::kBlobKey, std::string_view()));
    seed("fuzz_open_blob", "rows", orv::seal_blob(orv::fuzz::kBlobKey, orv::to_ascii_json(sample_rows())));
    std::string wrapped = orv::seal_blob(orv::fuzz::kBlobKey, std::string_view("[]"));
    // The break falls after ten characters, inside a group of four, so the decoder has to carry a
    // partial group across it.
    wrapped.insert(10, "\n");
    seed("fuzz_open_blob", "with-line-break", wrapped);
    // 28 characters decode to 21 bytes, fewer than the 28 that a 12-byte IV and a 16-byte tag
    // take.
    seed("fuzz_open_blob", "short", "AAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  }

  // ---- fuzz_backup_import: mappings texts (the target seals them itself).
  {
    seed("fuzz_backup_import", "rows", orv::to_ascii_json(sample_rows()));
    seed("fuzz_backup_import", "empty", "[]");
    Json odd = sample_rows();
    odd.push_back(row("clients", "TCKN", "[TCKN_1]", "20000000000"));  // clashes with row 1
    // The value of row 1 with blanks around it, under another token.
    odd.push_back(row("clients", "TCKN", "[TCKN_2]", "  10000000146 "));
    // A row that lacks entity_type, real_value and created_at.
    Json partial = Json::object();
    partial["scope"] = "x";
    partial["token"] = "[A_1]";
    odd.push_back(partial);
    // A row with every member present and none of them text.
    Json typed = Json::object();
    typed["scope"] = 7;
    typed["entity_type"] = nullptr;
    typed["token"] = Json::array();
    typed["real_value"] = 1.5;
    typed["created_at"] = false;
    odd.push_back(typed);
    // An element that is not an object at all.
    odd.push_back(1);
    seed("fuzz_backup_import", "odd-rows", orv::to_ascii_json(odd));
    seed("fuzz_backup_import", "not-list", R"({"scope": "clients"})");
  }

  // ---- fuzz_masking: text, then NUL-separated recognizer records (label byte + word).
  {
    using namespace std::string_literals;
    // The literal is split after \x9f because a hex escape takes every hex digit that follows, and
    // the e of the name is one.
    seed("fuzz_masking", "patterns",
         "M\xc3\xbcvekkil Ay\xc5\x9f" "e Y\xc4\xb1lmaz, TC 10000000146, IBAN TR33 0006 1005 1978 6457 8413 26, "
         "e-posta ayse.yilmaz@example.com.tr, tel +90 (532) 123 45 67 / 0532 123 4567."s);
    // The s suffix keeps the length of each literal, so a record whose label byte is 0 is not cut
    // at its start. The last record has label 0x41 and a word with a blank at each end.
    seed("fuzz_masking", "names",
         "Ay\xc5\x9f" "e Y\xc4\xb1lmaz Ankara'da ACME A.\xc5\x9e. ile g\xc3\xb6r\xc3\xbc\xc5\x9ft\xc3\xbc."s + '\0' +
             "\x00" "Ay\xc5\x9f" "e Y\xc4\xb1lmaz"s + '\0' + "\x02" "Ankara"s + '\0' + "\x01" "ACME A.\xc5\x9e."s +
             '\0' + "\x41" " Ay\xc5\x9f" "e "s);
    // The words overlap on purpose: abc is a prefix of abcd, and bc lies inside both.
    seed("fuzz_masking", "overlap", "abcabcd abc abcd bc"s + '\0' + "\x00" "abc"s + '\0' + "\x00" "abcd"s + '\0' + "\x01" "bc"s);
    seed("fuzz_masking", "token-like", "[TCKN_1] 10000000146 [KISI_2]"s);
    // An em space and no-break spaces stand around the number and the word, where a trim limited
    // to ASCII would leave them.
    seed("fuzz_masking", "spaces", "\xe2\x80\x83" "10000000146\xc2\xa0"s + '\0' + "\x00" "\xc2\xa0" "x "s);
  }

  // ---- fuzz_pii_patterns: texts with matches of every pattern and near misses.
  seed("fuzz_pii_patterns", "all",
       "T.C. 10000000146, IBAN TR330006100519786457841326, tr330006100519786457841326, "
       "e-posta ayse.yilmaz+not@alt-alan.example.com.tr., tel +90 532 123 45 67, 05321234567, "
       "[TCKN_1] [KISI_12] [\xc3\x87\xc4\x9e_3]");
  // Each item misses by a little: twelve and ten digits where eleven match, a letter or underscore
  // glued on, an IBAN one digit short. The last phone number is parted by a no-break and a narrow
  // no-break space.
  seed("fuzz_pii_patterns", "near-misses",
       "010000000146 1000000014 a10000000146 10000000146_ TR33000610051978645784132 "
       "x@y @a.b a@b. 1532 123 45 67 +905321234567 0 532\xc2\xa0" "123\xe2\x80\xaf" "45 67 [T_1] [TC_] [tc_1]");
  // Eleven digits that mix an ASCII 1 with Arabic-Indic or full-width ones, then ASCII numbers
  // that touch a combining accent, a non-ASCII letter or a superscript two.
  seed("fuzz_pii_patterns", "other-scripts",
       "1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9\xd9\xa0\xd9\xa1 "
       "No:1\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98\xef\xbc\x99\xef\xbc\x90\xef\xbc\x91 "
       "e\xcc\x81" "10000000146\xcc\x81 \xc5\x9f" "10000000146 \xc2\xb2" "10000000146");

  // ---- fuzz_safetensors
  {
    // Builds a file as an 8-byte little-endian header length, the JSON header and the data. A
    // 300-byte header is written as 2c 01 followed by six zero bytes. Data byte i is i * 7 modulo
    // 256, so the content is repeatable.
    const auto file = [](const std::string& header, std::size_t data_bytes) {
      std::string out(8, '\0');
      const std::uint64_t n = header.size();
      for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
      out += header;
      for (std::size_t i = 0; i < data_bytes; ++i) out.push_back(static_cast<char>(i * 7));
      return out;
    };
    // The offsets agree with the shapes: 2 * 3 floats of 4 bytes fill 0 to 24, and 3 more fill 24
    // to 36, the end of the data.
    seed("fuzz_safetensors", "two-tensors",
         file(R"({"__metadata__": {"format": "pt"}, "w": {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 24]}, "b": {"dtype": "F32", "shape": [3], "data_offsets": [24, 36]}})", 36));
    // The header names the tensors in the opposite order to their data: h lies at 8 to 16, g at 0
    // to 8.
    seed("fuzz_safetensors", "half",
         file(R"({"h": {"dtype": "F16", "shape": [4], "data_offsets": [8, 16]}, "g": {"dtype": "BF16", "shape": [2, 2], "data_offsets": [0, 8]}})", 16));
    // An empty shape is one element, here 8 bytes, while a shape with a zero in it has none, so
    // its range 8 to 8 is empty.
    seed("fuzz_safetensors", "scalar-and-empty",
         file(R"({"s": {"dtype": "I64", "shape": [], "data_offsets": [0, 8]}, "e": {"dtype": "U8", "shape": [0, 5], "data_offsets": [8, 8]}})", 8));
    // The single tensor starts at byte 4, which leaves the first four data bytes belonging to
    // nothing.
    seed("fuzz_safetensors", "gap", file(R"({"w": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})", 8));
  }

  // ---- fuzz_ner_text: selector (0 cased, 1 uncased, 2 vocab, 3 config, 4 tokenizer config)
  seed("fuzz_ner_text", "cased", with_selector(0, "Ahmet Y\xc4\xb1lmaz'\xc4\xb1n \xc4\xb0stanbul'daki evi, \xc3\x87" "A\xc4\x9e-2024!"));
  seed("fuzz_ner_text", "uncased", with_selector(1, "\xc4\xb0S \xc3\x87" "A\xc4\x9e \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \t\x01\xef\xbf\xbd x"));
  seed("fuzz_ner_text", "long-word", with_selector(0, std::string(120, 'a') + " ##da"));
  // Lines end in LF, CRLF and a lone CR, so the vocabulary reader meets all three.
  seed("fuzz_ner_text", "vocab", with_selector(2, "[PAD]\n[UNK]\n[CLS]\n[SEP]\nahmet\n##in\r\nist\rbul\n"));
  seed("fuzz_ner_text", "config",
       with_selector(3, R"({"architectures": ["BertForTokenClassification"], "model_type": "bert", "vocab_size": 64, "hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2, "intermediate_size": 16, "max_position_embeddings": 32, "type_vocab_size": 2, "layer_norm_eps": 1e-12, "hidden_act": "gelu", "id2label": {"0": "O", "1": "B-PER", "2": "I-PER"}})"));
  // Special tokens come in both forms, as plain text and as an object with a content member.
  seed("fuzz_ner_text", "tokenizer-config",
       with_selector(4, R"({"do_lower_case": false, "strip_accents": null, "tokenize_chinese_chars": true, "unk_token": "[UNK]", "cls_token": {"content": "[CLS]"}, "sep_token": "[SEP]"})"));

  // ---- fuzz_http_routes: selector byte (agent | flags), the route's place in the table,
  // optional header lines, body.
  {
    // The low values choose the agent and the high bits are flags to be ORed in: kOnA | kHeaders |
    // kOptions is 0x90.
    enum : std::uint8_t { kOnA = 0, kLockedA = 1, kOnB = 2, kOptions = 0x10, kNoPair = 0x20, kNoType = 0x40, kHeaders = 0x80 };
    // Looks the path up in kRoutes, so the seeds keep their meaning when the table is reordered
    // and the maker is run again. The result is the selector, the index in one byte, then the
    // body; the third route with kOnA begins 00 02.
    const auto route = [](std::string_view path, std::uint8_t sel, const std::string& body) {
      std::size_t place = 0;
      while (place < orv::kRoutes.size() && orv::kRoutes[place].path != path) ++place;
      // A renamed or removed route stops the maker here, before an index past the table's end is
      // written.
      if (place == orv::kRoutes.size()) throw std::logic_error("no route " + std::string(path));
      return with_selector(sel, std::string(1, static_cast<char>(place)) + body);
    };
    seed("fuzz_http_routes", "health", route("/health", kOnA, ""));
    seed("fuzz_http_routes", "setup-short-password", route("/setup", kOnA, R"({"password": "abc", "user_id": "u1"})"));
    seed("fuzz_http_routes", "setup-wrong-type", route("/setup", kOnA, R"({"password": 12345678})"));
    seed("fuzz_http_routes", "unlock-wrong", route("/unlock", kOnA, R"({"password": "yanlis-sifre", "user_id": "u2"})"));
    seed("fuzz_http_routes", "unlock-code", route("/unlock", kOnA, R"({"recovery_code": "abcd-efgh-jkmn-pqrs"})"));
    seed("fuzz_http_routes", "lock", route("/lock", kOnA, ""));
    seed("fuzz_http_routes", "change-password", route("/change-password", kOnA, R"({"current_password": "x", "new_password": "yenisifre"})"));
    seed("fuzz_http_routes", "mask-text", route("/mask/text", kOnA, R"({"text": "M\u00fcvekkil TC 10000000146, ayse@example.com.tr, 0532 123 45 67", "scope": "dava"})"));
    seed("fuzz_http_routes", "mask-text-empty", route("/mask/text", kOnA, "{}"));
    seed("fuzz_http_routes", "mask-fields",
         route("/mask/fields", kOnA, R"({"fields": {"ad": {"value": "Ay\u015fe Y\u0131lmaz", "type": "KISI"}, "tc": {"value": 10000000146}, "n": null, "z": {"value": 0}, "s": {"value": "IBAN TR330006100519786457841326", "scope": "x"}, "t": {"value": "a", "type": "AD_SOYAD"}}})"));
    // The type in lower case, next to the upper-case one in the seed above.
    seed("fuzz_http_routes", "mask-fields-bad-type", route("/mask/fields", kOnA, R"({"fields": {"t": {"value": "a", "type": "ad_soyad"}}})"));
    seed("fuzz_http_routes", "mask-fields-wrong", route("/mask/fields", kOnA, R"({"fields": [1, 2]})"));
    seed("fuzz_http_routes", "unmask", route("/unmask/tokens", kOnA, R"({"tokens": ["[TCKN_1]", "[KISI_7]", "[KISI_7]", "[TCKN_1]"]})"));
    seed("fuzz_http_routes", "unmask-wrong", route("/unmask/tokens", kOnA, R"({"tokens": "[TCKN_1]"})"));
    seed("fuzz_http_routes", "export", route("/backup/export", kOnA, ""));
    seed("fuzz_http_routes", "unmask-text",
         route("/unmask/text", kOnA, R"({"text": "[KISI_7]'ın dosyası, [tckn 1] ve KISI_9", "scope": "dava"})"));
    seed("fuzz_http_routes", "ner-status", route("/ner/status", kOnA, ""));
    seed("fuzz_http_routes", "ner-prepare", route("/ner/prepare", kOnA, "{}"));
    seed("fuzz_http_routes", "locked-mask-text", route("/mask/text", kLockedA, R"({"text": "TC 10000000146"})"));
    seed("fuzz_http_routes", "locked-unmask", route("/unmask/tokens", kLockedA, R"({"tokens": ["[TCKN_1]"]})"));
    seed("fuzz_http_routes", "locked-export", route("/backup/export", kLockedA, ""));
    seed("fuzz_http_routes", "unconfigured-change-password", route("/change-password", kOnB, R"({"current_password": "abcd", "new_password": "efgh"})"));
    seed("fuzz_http_routes", "unconfigured-unlock", route("/unlock", kOnB, R"({"password": "abcd"})"));
    seed("fuzz_http_routes", "bad-json", route("/mask/text", kOnA, R"({"text": )"));
    seed("fuzz_http_routes", "not-object", route("/mask/text", kOnA, "[1]"));
    seed("fuzz_http_routes", "no-pair", route("/mask/text", kOnA | kNoPair, R"({"text": "x"})"));
    // With kHeaders the payload opens with header lines, and the empty line parts them from the
    // JSON body.
    seed("fuzz_http_routes", "text-plain", route("/mask/text", kOnA | kHeaders, "Content-Type: text/plain\n\n{\"text\": \"x\"}"));
    seed("fuzz_http_routes", "preflight",
         route("/mask/text", kOnA | kHeaders | kOptions, "Origin: https://orvanta.com.tr\nAccess-Control-Request-Method: POST\nAccess-Control-Request-Headers: content-type, x-orv-pair\n\n"));
    seed("fuzz_http_routes", "private-network",
         route("/health", kOnA | kHeaders | kOptions, "Origin: https://orvanta.com.tr\nAccess-Control-Request-Private-Network: true\n\n"));
    seed("fuzz_http_routes", "foreign-origin", route("/mask/text", kOnA | kHeaders, "Origin: https://evil.example\n\n{\"text\": \"x\"}"));
    seed("fuzz_http_routes", "foreign-host", route("/health", kOnA | kHeaders, "Host: evil.example:8791\n\n"));
    // Bodies on routes that read none: the agent closes the connection after its answer,
    // and the next request (a reset here) goes out on a new one.
    seed("fuzz_http_routes", "export-with-body", route("/backup/export", kOnA, "\xf9" "10000080147"));
    seed("fuzz_http_routes", "locked-export-with-body", route("/backup/export", kLockedA | kOptions | kNoPair | kNoType, "tw{\x07\"v"));

    // Slots, fingerprint and mappings below all come from this one key, so the backup agrees with
    // itself and can be imported with either secret.
    const orv::SecretBytes mk = test_key(9);
    Json slots = Json::object();
    slots["password"] = orv::make_slot(mk, "fuzz", 1);
    slots["recovery"] = orv::make_slot(mk, orv::normalize_code("FUZZ-0000-1111-2222"), 1);
    Json blob = Json::object();
    blob["v"] = 1;
    blob["slots"] = slots;
    blob["fingerprint"] = orv::vault_fingerprint(mk);
    blob["mappings_ct"] = orv::seal_blob(mk, orv::to_ascii_json(sample_rows()));
    Json body = Json::object();
    body["blob"] = blob;
    body["password"] = "fuzz";
    body["user_id"] = "geri-yukleme";
    seed("fuzz_http_routes", "import", route("/backup/import", kOnA, orv::to_ascii_json(body)));
    // The password goes, so the recovery code is the one secret left, typed with blanks in place
    // of dashes.
    body.erase("password");
    body["recovery_code"] = "fuzz 0000 1111 2222";
    seed("fuzz_http_routes", "import-code", route("/backup/import", kOnA, orv::to_ascii_json(body)));
    body["recovery_code"] = nullptr;
    body["password"] = "yanlis";
    seed("fuzz_http_routes", "import-wrong", route("/backup/import", kOnA, orv::to_ascii_json(body)));
    body["password"] = "fuzz";
    // With the right password restored the slot opens, but the mappings are sealed under another
    // key, so the failure comes at the blob.
    body["blob"]["mappings_ct"] = orv::seal_blob(test_key(3), std::string_view("[]"));
    seed("fuzz_http_routes", "import-other-key", route("/backup/import", kOnA, orv::to_ascii_json(body)));
    // Sealed under the right key, so decryption succeeds and the content is what is odd: an object
    // instead of a list, holding an escaped lone surrogate.
    body["blob"]["mappings_ct"] = orv::seal_blob(mk, std::string_view("{\"a\": [1, \"\\ud800\"]}"));
    seed("fuzz_http_routes", "import-odd-mappings", route("/backup/import", kOnA, orv::to_ascii_json(body)));
    seed("fuzz_http_routes", "import-no-slots", route("/backup/import", kOnA, R"({"blob": {"v": 1, "slots": {}}})"));
  }

  std::cout << "seeds written to " << g_root << "\n";
  return 0;
}
