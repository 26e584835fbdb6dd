/*
 * Checks the vault's cryptography in three ways: against known answers, against other
 * implementations, and by damaging inputs that must then be refused. A slot wraps the master key
 * under a key derived from a password or recovery code, a sealed blob is encrypted under the
 * master key, and pairing agrees on a key that carries the master key to a second device. The
 * tests share the constant kMaster and slots made elsewhere for it, and each damages its own
 * copies. Bad input must surface as CryptoError, while a missing library must surface as
 * LibraryUnavailable.
 */
#include "crypto/key_slots.h"
#include "crypto/key_slots_internal.h"
#include "crypto/openssl_library.h"
#include "crypto/pairing.h"
#include "crypto/pairing_internal.h"
#include "crypto/primitives.h"
#include "crypto/sealed_blob.h"
#include "crypto/sha256_stream.h"
#include "text/secret_bytes.h"
#include "support/expectations.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orv {
namespace {

// ---------------------------------------------------------------- helpers

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Takes two digits at a time, so "0f10" gives 15 and 16, and a single digit left at the end is
  // ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Lower case with the high half first, so 0xa5 becomes "a5" and results compare directly with the
// literals in the tables.
std::string to_hex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Used to put an IV in front of ciphertext and tag, the layout of a sealed blob before base64.
Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// AES-256-GCM through OpenSSL's fetch/params interface, a separate path from the one the
// library uses (EVP_aes_256_gcm and the legacy controls), for cross-checking.
struct Gcm {
  // Returns the ciphertext with its 16-byte tag appended, the same form gcm_encrypt returns. The
  // key must have 32 bytes and the IV 12, because the lengths are not passed on.
  static Bytes seal(ByteView key, ByteView iv, ByteView pt) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // GCM does not pad, so the ciphertext is as long as the plaintext and the extra 16 bytes are
    // room for the tag.
    Bytes out(pt.size() + 16);
    int len = 0, fin = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), static_cast<int>(pt.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &fin), 1);
    // The tag exists only once the final call has run, so it is fetched after it, straight into
    // the last 16 bytes of the output.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                             out.data() + pt.size(), 16),
                           OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_CIPHER_CTX_get_params(ctx, params), 1);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
  }
  // nullopt when the tag does not verify.
  static std::optional<Bytes> open(ByteView key, ByteView iv, ByteView ct_tag) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Needs at least the 16 tag bytes; a shorter input would make this subtraction wrap around.
    const std::size_t n = ct_tag.size() - 16;
    // The 16 spare bytes keep the buffer non-empty even for an empty plaintext; they are cut off
    // before returning.
    Bytes out(n + 16);
    Bytes tag(ct_tag.end() - 16, ct_tag.end());
    int len = 0, fin = 0;
    EXPECT_EQ(EVP_DecryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &len, ct_tag.data(), static_cast<int>(n)), 1);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), 16),
        OSSL_PARAM_construct_end()};
    // The expected tag has to be in place before the final call, which is where it is compared.
    EXPECT_EQ(EVP_CIPHER_CTX_set_params(ctx, params), 1);
    // The update call has already written plaintext, but it counts for nothing until this returns
    // 1, so the buffer is handed out only after the check.
    const bool ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) return std::nullopt;
    out.resize(n);
    return out;
  }
};

// PBKDF2-HMAC-SHA256 by the openssl command-line tool, 32 bytes.
Bytes openssl_cli_pbkdf2(std::string_view secret, ByteView salt, int iters) {
  // Secret and salt go in as hex, so blanks, quotes, NULs and non-ASCII letters need no shell
  // quoting.
  const std::string cmd = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:" +
                          to_hex(bytes_of(secret)) + " -kdfopt hexsalt:" + to_hex(salt) +
                          " -kdfopt iter:" + std::to_string(iters) + " PBKDF2 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  // Empty on failure; the caller checks for 32 bytes, which tells a missing tool from a wrong key.
  if (pipe == nullptr) return {};
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) text += buf;
  pclose(pipe);
  std::string hex;
  // Keeps just the hex digits and drops separators and line ends, so "AB:CD" becomes "abcd" and
  // then two bytes.
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return from_hex(hex);
}

// Vectors below marked "Python" were made once with Python 3.11: hashlib.pbkdf2_hmac and
// the `cryptography` package (AESGCM, HKDF, ECDH on SECP256R1), independently of OpenSSL's
// C interface used here.
const Bytes kMaster =
    from_hex("8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");

// Python: slot of kMaster under "Gizli şifre ☕ 1", 1000 rounds.
const char* const kPySlot1000 =
    R"({"salt": "ABEiM0RVZneImaq7zN3u/w==", "iv": "AQIDBAUGBwgJCgsM", )"
    R"("wrapped": "M31ODAsHKys/SSM4JiQmmzWpDCWjr0RRpkpZL9Insh58sRG7Qt8L3Hgam6oZVwMu", "iters": 1000})";
// Python: slot of kMaster under "correct horse battery staple", 600000 rounds, no "iters".
const char* const kPySlotNoIters =
    R"({"salt": "8ODQwLCgkIBwYFBAMCAQAA==", "iv": "oaKjpKWmp6ipqqus", )"
    R"("wrapped": "sL+/+JByGTL1Q4RnG6Qx2cwG69DH4WGUsAqBvU8XreUVtk0WTjbp7PWBZIwPDH8F"})";
// Python: slot of kMaster under the normalised recovery code "01DKF5MHP0C1Z0WV", 1000 rounds.
const char* const kPyRecoverySlot =
    R"({"salt": "Dw4NDAsKCQgHBgUEAwIBAA==", "iv": "sbKztLW2t7i5uru8", )"
    R"("wrapped": "eDq2EAzXbZYN5xdxAIkQyUOD6CzIDE1Fzd8pGhH/MHEess65FUTh6mCKN6riBGTf", "iters": 1000})";

// Both slots wrap kMaster, each under its own secret. The password is inserted first, and the
// AddSlot test relies on that order.
Json py_slot_set() {
  Json slots = Json::object();
  slots["password"] = Json::parse(kPySlot1000);
  slots["recovery"] = Json::parse(kPyRecoverySlot);
  return slots;
}

// Throws when the member is missing or is not text, so it is meant for slots that are known to be
// well formed.
Bytes decoded(const Json& slot, const char* member) {
  return _unb64(slot.at(member).get<std::string>());
}

// ---------------------------------------------------------------- known answers

TEST(KnownAnswer, Pbkdf2HmacSha256) {
  struct Case {
    const char* source;
    // std::string and not a C string, because one row has a NUL inside both its password and its
    // salt.
    std::string password;
    std::string salt;
    int iters;
    const char* dk_prefix;  // first bytes of the derived key
  };
  const Case cases[] = {
      {"RFC 7914 sec. 11 (first 32 of 64 bytes)", "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
      {"RFC 7914 sec. 11 (first 32 of 64 bytes)", "Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
      {"RFC 6070 inputs, SHA-256 (Python hashlib, openssl kdf)", "password", "salt", 1,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"RFC 6070 inputs, SHA-256 (Python hashlib, openssl kdf)", "password", "salt", 2,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"RFC 6070 inputs, SHA-256 (Python hashlib, openssl kdf)", "password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"RFC 6070 inputs, SHA-256 (Python hashlib)", "passwordPASSWORDpassword",
       "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
      {"RFC 6070 inputs, SHA-256 (Python hashlib); embedded NUL", std::string("pass\0word", 9),
       std::string("sa\0lt", 5), 4096, "89b69d0516f829893c696226650a8687"},
      {"Python hashlib, openssl kdf; empty secret", "", "salt", 2,
       "62384466264daadc4144018c6bd864648272b34da8980d31521ffcce92ae003b"},
      {"Python hashlib, openssl kdf; empty salt", "password", "", 3,
       "02048ce01cff51053aa4002a47f6ce3d1e123a76a6b178a8790d8b7c09063606"},
      {"Python hashlib, openssl kdf; UTF-8 secret", "Gizli şifre ☕ 1",
       std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16), 1000,
       "59292a34d7bc49a3a18c203a1ce8e5bb5fa675e39e53f22fe33c60237bc2131e"},
  };
  for (const Case& c : cases) {
    const SecretBytes kek = derive_kek(c.password, bytes_of(c.salt), c.iters);
    ASSERT_EQ(kek.size(), 32u);
    // Compares as many digits as the row lists: one row pins 16 bytes of the key, the others all
    // 32.
    const std::string want = c.dk_prefix;
    EXPECT_EQ(to_hex(kek).substr(0, want.size()), want) << c.source << " c=" << c.iters;
  }
}

TEST(KnownAnswer, HkdfSha256Rfc5869TestCase1) {
  // The salt is 00 to 0c and the info f0 to f9. The 42 bytes asked for exceed one SHA-256 output
  // of 32, so the expansion has to run a second round and cut it short.
  Bytes salt(13), info(10);
  for (int i = 0; i < 13; ++i) salt[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 10; ++i) info[i] = static_cast<std::uint8_t>(0xf0 + i);
  const SecretBytes okm = hkdf_sha256(Bytes(22, 0x0b), salt, info, 42);
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// The streamed digest, fed in pieces of uneven sizes that cross the 64-byte blocks.
TEST(KnownAnswer, Sha256StreamedInPieces) {
  struct Case {
    const char* source;
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"FIPS 180-2 appendix B.1", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"FIPS 180-2 appendix B.2", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"FIPS 180-2 appendix B.3", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"NIST CAVS SHA256ShortMsg, Len = 0", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    // 63 and 65 fall just beside the block size, so the part carried over between updates keeps
    // changing length. The last size exceeds the longest message, which then arrives in one piece.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65}, std::size_t{1} << 20}) {
      Sha256Stream hash;
      const ByteView all = bytes_of(c.message);
      // The last piece is whatever remains. The empty message makes no update at all, so finish
      // must also work on a fresh object.
      for (std::size_t at = 0; at < all.size(); at += piece) hash.update(all.subspan(at, std::min(piece, all.size() - at)));
      EXPECT_EQ(hex_digest(hash.finish()), c.digest) << c.source << ", pieces of " << piece;
    }
  }
  // Finishing uses the object up: a second finish or a later update has to throw and not return a
  // digest of something else.
  Sha256Stream spent;
  spent.finish();
  EXPECT_THROW(spent.finish(), CryptoError);
  EXPECT_THROW(spent.update(bytes_of("abc")), CryptoError);
}

TEST(KnownAnswer, Aes256Gcm) {
  struct Case {
    const char* source;
    const char* key;
    const char* iv;
    const char* pt;
    const char* ct_tag;
  };
  const Case cases[] = {
      {"McGrew-Viega GCM spec (NIST CSRC), test case 13",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"McGrew-Viega GCM spec (NIST CSRC), test case 14",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"McGrew-Viega GCM spec (NIST CSRC), test case 15",
       "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    // Each vector is run through encryption, through decryption, and as a base64 blob with its IV
    // in front, so all three entry points are tied to the same numbers.
    const Bytes key = from_hex(c.key), iv = from_hex(c.iv), pt = from_hex(c.pt);
    EXPECT_EQ(to_hex(gcm_encrypt(key, iv, pt)), c.ct_tag) << c.source;
    EXPECT_EQ(to_hex(gcm_decrypt(key, iv, from_hex(c.ct_tag))), c.pt) << c.source;
    // The sealed-blob form of the same vector opens.
    EXPECT_EQ(to_hex(open_blob(key, _b64(concat(iv, from_hex(c.ct_tag))))), c.pt) << c.source;
  }
}

TEST(KnownAnswer, FingerprintIsPinned) {
  // Python hashlib: sha256(b"orvanta-fp-v1.0\0" + key).hexdigest()[:32]
  EXPECT_EQ(vault_fingerprint(kMaster), "92ba738c10296da106f81a5f3cf3e0b2");
  // A second key, 00 to 1f, so that the label and the truncation to 32 digits are pinned by more
  // than one value.
  Bytes counting(32);
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(vault_fingerprint(counting), "bb82abea7a5c49634fcd480d6edd4f67");
  EXPECT_EQ(vault_fingerprint(counting), vault_fingerprint(counting));
  // The closing NUL is part of the label: 15 printable characters and the NUL make 16. A label
  // built from a plain C string would lose it and change every fingerprint.
  EXPECT_EQ(kFingerprintLabel.size(), 16u);
  EXPECT_EQ(kFingerprintLabel.back(), '\0');
  for (char c : kFingerprintLabel.substr(0, 15)) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
  // The pairing labels are hashed too, so their lengths are pinned; one byte more or less and two
  // devices would no longer derive the same key or code.
  EXPECT_EQ(kPairSalt.size(), 16u);
  EXPECT_EQ(kPairInfo.size(), 17u);
  EXPECT_EQ(kVerifyLabel.size(), 2u);
}

// ---------------------------------------------------------------- interoperability

TEST(Interop, SlotsMadeElsewhereOpen) {
  // The slot was not made by this code, so this fails if the derivation, the cipher or the stored
  // layout drifts, even where a round trip would still succeed.
  EXPECT_EQ(to_hex(open_slot("Gizli şifre ☕ 1", Json::parse(kPySlot1000))), to_hex(kMaster));
  // No "iters": 600000 rounds are assumed.
  Json no_iters = Json::parse(kPySlotNoIters);
  EXPECT_EQ(to_hex(open_slot("correct horse battery staple", no_iters)), to_hex(kMaster));
  // The code is typed with its dashes while the slot was made from the bare form, so normalisation
  // takes part in this check.
  EXPECT_EQ(to_hex(unlock_with_recovery("01HV-K7QZ-M4N0-P1SX", py_slot_set())), to_hex(kMaster));
}

TEST(Interop, OurSlotOpensWithTheOpensslToolAndAnotherGcmPath) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs the openssl command-line tool, a Linux test tool";
#endif
  const std::string secret = "Gizli şifre ☕ 1";
  const Json slot = make_slot(kMaster, secret, 1000);
  // The derived key comes from the tool and the decryption from the other interface, so the slot
  // is opened without the library's own derivation or cipher code.
  const Bytes kek = openssl_cli_pbkdf2(secret, decoded(slot, "salt"), 1000);
  ASSERT_EQ(kek.size(), 32u) << "openssl kdf failed";
  const auto opened = Gcm::open(kek, decoded(slot, "iv"), decoded(slot, "wrapped"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, kMaster);
}

TEST(Interop, SealedBlobsCrossOpen) {
  // Python: AESGCM(kMaster) with IV c0..cb.
  const std::string py_blob =
      "wMHCw8TFxsfIycrLFEdLsWCkRABty18IgJBBMLQeatXisJashSG3+YGmkqAtvGVqJlzbYxKJs6jeADdBtphYGw==";
  EXPECT_EQ(open_blob(kMaster, py_blob).as_text(), R"({"rows": [{"token": "[KİŞİ_1]"}]})");

  const std::string plaintext = "Ayşe Yılmaz, TR33 0006 1005 1978 6457 8413 26";
  // The reverse direction: a blob made here is taken apart by hand, 12 bytes of IV first and then
  // ciphertext with tag.
  const Bytes ours = _unb64(seal_blob(kMaster, plaintext));
  const ByteView v(ours);
  const auto opened = Gcm::open(kMaster, v.first(12), v.subspan(12));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);

  const Bytes iv = from_hex("00112233445566778899aabb");
  // A blob assembled outside seal_blob under a fixed IV has to open as well.
  const Bytes theirs = concat(iv, Gcm::seal(kMaster, iv, bytes_of(plaintext)));
  EXPECT_EQ(open_blob(kMaster, _b64(theirs)).as_text(), plaintext);
}

// ---------------------------------------------------------------- recovery codes

TEST(RecoveryCode, NormalizeTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"01HV-K7QZ-M4N0-P1SX", "01DKF5MHP0C1Z0WV"},
      {"01hv-k7qz-m4n0-p1sx", "01DKF5MHP0C1Z0WV"},    // lower case
      {" 01HV K7QZ\tM4N0\u00A0P1SX\n", "01DKF5MHP0C1Z0WV"},  // blanks of any kind
      {"oO", "00"},                                 // O for zero, either case
      {"iIlL", "1111"},                             // I and L for one, either case
      {"\u0131", "1"},                              // dotless i upper-cases to I
      {"\u0130", "\u0130"},                         // dotted capital I stays, fails later
      {"\u00DF", "SS"},                             // full mapping: sharp s -> SS
      {"\uFB01", "F1"},                             // ligature fi -> FI -> F1
      {"\u01C5", "\u01C4"},                         // title-case letter (Lt) kept
      {"\u02B0", "\u02B0"},                         // modifier letter (Lm) kept
      {"\u4E2D", "\u4E2D"},                         // other letter (Lo) kept
      {"u\u00E7", "U\u00C7"},                       // nothing else is mapped
      {"\u0661\u0662", "\u0661\u0662"},             // Arabic-Indic digits: numeric, kept
      {"\u00BD\u00B2\u2460\u216B", "\u00BD\u00B2\u2460\u216B"},  // other numerals kept
      {"\uFF4F\uFF10", "\uFF2F\uFF10"},             // full-width O and 0 are not folded
      {"e\u0301", "E"},                             // combining mark dropped
      {"\u00E9", "\u00C9"},                         // composed letter kept
      {"-_.,;:!?/\\\"'()[]{}+*=$\u20AC@#%&|~^`<>", ""},  // punctuation and symbols
      {"\u200B\u200D\uFEFF\U0001F600", ""},         // format characters, emoji
      {"A\xFF\xED\xA0\x80" "B", "AB"},              // invalid UTF-8 is dropped
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_code(c.in), c.out) << "input: " << c.in;
  }
}

TEST(RecoveryCode, GeneratedCodesHaveTheFormatAndNormaliseToThemselves) {
  std::set<char> seen;
  // 200 codes of 16 characters are enough to expect all 32 symbols: the chance that one is missing
  // is far below one in 10^40.
  for (int n = 0; n < 200; ++n) {
    const std::string code = generate_recovery_code();
    ASSERT_EQ(code.size(), 19u);
    std::string bare;
    for (std::size_t i = 0; i < code.size(); ++i) {
      // Five positions make a period of four characters and a dash, so the dashes stand at 4, 9
      // and 14 of the 19.
      if (i % 5 == 4) {
        EXPECT_EQ(code[i], '-') << code;
        continue;
      }
      EXPECT_NE(kCodeAlphabet.find(code[i]), std::string_view::npos) << code;
      bare += code[i];
      seen.insert(code[i]);
    }
    // Normalising may remove the dashes and nothing else. An alphabet with O, I, L or lower-case
    // letters would break this, and a printed code would then differ from its stored form.
    EXPECT_EQ(normalize_code(code), bare);
  }
  // 3200 draws over 32 characters: every one of them shows up.
  EXPECT_EQ(seen.size(), 32u);
}

TEST(RecoveryCode, TypedVariantsOpenTheRecoverySlot) {
  struct Case {
    const char* typed;
    bool opens;
  };
  const Case cases[] = {
      {"01HV-K7QZ-M4N0-P1SX", true},
      {"01hv-k7qz-m4n0-p1sx", true},
      {"01HV K7QZ M4N0 P1SX", true},
      {"01DKF5MHP0C1Z0WV", true},
      {"  01hvk7qz m4n0-p1sx \u3000", true},
      {"O1HV-K7QZ-M4NO-P1SX", true},  // O for 0
      {"o1hv-k7qz-m4no-p1sx", true},
      {"0IHV-K7QZ-M4N0-PLSX", true},  // I and L for 1
      {"0ihv-k7qz-m4n0-plsx", true},
      {"0\u0131HV-K7QZ-M4N0-P\u0131SX", true},   // dotless i for 1
      {"0\u0130HV-K7QZ-M4N0-P1SX", false},       // dotted capital I
      {"01HU-K7QZ-M4N0-P1SX", false},            // U is not V
      {"\uFF10\uFF11HV-K7QZ-M4N0-P1SX", false},  // full-width digits
      {"01HV-K7QZ-M4N0-P1S", false},
      {"01HV-K7QZ-M4N0-P1SXX", false},
      {"", false},
  };
  // Every row is tried against the same recovery slot, so a typed form opens it exactly when it
  // normalises to 01HVK7QZM4N0P1SX.
  const Json slots = py_slot_set();
  for (const Case& c : cases) {
    if (c.opens) {
      EXPECT_EQ(to_hex(unlock_with_recovery(c.typed, slots)), to_hex(kMaster)) << c.typed;
    } else {
      EXPECT_THROW(unlock_with_recovery(c.typed, slots), CryptoError) << c.typed;
    }
  }
}

// ---------------------------------------------------------------- secrets and slots

TEST(Secret, IsUsedExactly) {
  // One round is enough here, since the comparison of secrets does not depend on the count and the
  // test stays quick.
  const Json slot = make_slot(kMaster, "Parola 123", 1);
  EXPECT_EQ(to_hex(open_slot("Parola 123", slot)), to_hex(kMaster));
  EXPECT_THROW(open_slot("Parola 123 ", slot), CryptoError);  // trailing blank
  EXPECT_THROW(open_slot("parola 123", slot), CryptoError);   // no case folding

  // A fixed salt, so that a difference between two derived keys can come only from the secret.
  const Bytes salt(16, 7);
  // Composed and decomposed forms of the same visible text.
  EXPECT_FALSE(derive_kek("Kad\u0131n\u00E9", salt, 1) == derive_kek("Kad\u0131ne\u0301", salt, 1));
  // The composed letter is the bytes c3 a9, the decomposed one is 65 cc 81. They look alike but
  // derive different keys, because the secret is not normalised.
  const Json composed = make_slot(kMaster, "\u00E9t\u00E9", 1);
  EXPECT_THROW(open_slot("e\u0301te\u0301", composed), CryptoError);

  // The empty secret derives; the length rule belongs to the endpoints.
  EXPECT_EQ(derive_kek("", salt, 1).size(), 32u);
  // An empty secret also makes a slot that opens again, so a caller that must forbid it has to
  // check before coming here.
  EXPECT_EQ(to_hex(open_slot("", make_slot(kMaster, "", 1))), to_hex(kMaster));
}

TEST(Secret, WithoutUtf8FormIsRefused) {
  // These three bytes follow the UTF-8 pattern but encode a surrogate, which UTF-8 does not allow.
  const std::string lone_surrogate = "abc\xED\xA0\x80";  // U+D800 as a JSON escape would carry it
  const Bytes salt(16, 1);
  // Besides the surrogate, 0xff can occur nowhere in UTF-8 and 0xc3 opens a sequence that never
  // ends. All three are refused before a key is derived, both when making and when opening a slot.
  for (const std::string& s : {lone_surrogate, std::string("\xFF"), std::string("\xC3")}) {
    EXPECT_THROW(derive_kek(s, salt, 1), CryptoError);
    EXPECT_THROW(make_slot(kMaster, s, 1), CryptoError);
    EXPECT_THROW(unlock_with_password(s, py_slot_set()), CryptoError);
  }
}

TEST(Slots, NewVaultKeysHaveTheStoredFormAndUnlock) {
  const std::string code = generate_recovery_code();
  // The blanks around the password belong to it. This call uses the real count of 600000 rounds
  // for both slots, which makes the test slower than its neighbours.
  const VaultKeys keys = new_vault_keys("  Şifrem çok güçlü  ", code);
  ASSERT_EQ(keys.master_key.size(), 32u);
  ASSERT_EQ(keys.slots.size(), 2u);
  // The order of the members is part of the stored form, so it is checked as well as their names.
  EXPECT_EQ(keys.slots.begin().key(), "password");
  EXPECT_EQ(std::next(keys.slots.begin()).key(), "recovery");
  for (const auto& [name, slot] : keys.slots.items()) {
    EXPECT_EQ(testing::member_names(slot), (std::vector<std::string>{"salt", "iv", "wrapped", "iters"})) << name;
    // Base64 lengths of 16, 12 and 48 bytes. The 48 are the 32-byte key and its 16-byte tag.
    EXPECT_EQ(slot["salt"].get<std::string>().size(), 24u);
    EXPECT_EQ(slot["iv"].get<std::string>().size(), 16u);
    EXPECT_EQ(slot["wrapped"].get<std::string>().size(), 64u);
    EXPECT_EQ(slot["iters"], 600000);
  }
  EXPECT_EQ(unlock_with_password("  Şifrem çok güçlü  ", keys.slots), keys.master_key);
  // Someone may type the code in lower case; it must still unlock, although the slot was made from
  // the printed form.
  std::string lower;
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(unlock_with_recovery(lower, keys.slots), keys.master_key);
}

TEST(Slots, TwoSlotsOfOneKeyDifferAndBothOpen) {
  const Json a = make_slot(kMaster, "s", 1);
  const Json b = make_slot(kMaster, "s", 1);
  // Salt and IV are drawn anew for each slot, so two slots of one key under one secret have
  // nothing visible in common.
  for (const char* m : {"salt", "iv", "wrapped"}) EXPECT_NE(a[m], b[m]) << m;
  EXPECT_EQ(to_hex(open_slot("s", a)), to_hex(kMaster));
  EXPECT_EQ(to_hex(open_slot("s", b)), to_hex(kMaster));
}

TEST(Slots, AnyFlippedBitOrChangedCountFailsToOpen) {
  // Two rounds keep the loop below affordable, since it opens the slot once for each of 608 bits,
  // and leave a valid count on either side to try.
  const Json slot = make_slot(kMaster, "gizli", 2);
  for (const char* member : {"salt", "iv", "wrapped"}) {
    const Bytes original = decoded(slot, member);
    for (std::size_t bit = 0; bit < original.size() * 8; ++bit) {
      Bytes changed = original;
      // Flips one bit counted from the start: bit 13 is in byte 1 under mask 0x20. A flip in the
      // salt derives another key, and one in the IV or the wrapped key breaks the tag.
      changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      Json altered = slot;
      altered[member] = _b64(changed);
      EXPECT_THROW(open_slot("gizli", altered), CryptoError) << member << " bit " << bit;
    }
  }
  // Both counts are valid in themselves, so the refusal comes from the different key they derive
  // and not from the range check.
  for (int iters : {1, 3}) {
    Json altered = slot;
    altered["iters"] = iters;
    EXPECT_THROW(open_slot("gizli", altered), CryptoError) << iters;
  }
}

TEST(Slots, MalformedSlotSetsFailAsCryptoError) {
  const Json good = Json::parse(kPySlot1000);
  // Changes one member of a slot that otherwise opens, so a refusal can be put down to that
  // member.
  auto with = [&](const char* member, Json value) {
    Json s = good;
    s[member] = std::move(value);
    return s;
  };
  auto without = [&](const char* member) {
    Json s = good;
    s.erase(member);
    return s;
  };
  // A correct encryption under the right KEK of a key that is not 32 bytes.
  auto wrapping = [&](std::size_t key_len) {
    // The tag verifies here, because the key and IV are the right ones. That leaves the length of
    // the unwrapped key as the one reason to refuse.
    const SecretBytes kek = derive_kek("Gizli şifre ☕ 1", decoded(good, "salt"), 1000);
    return with("wrapped", _b64(gcm_encrypt(kek, decoded(good, "iv"), Bytes(key_len, 9))));
  };
  struct Case {
    const char* what;
    Json slot;
  };
  const std::vector<Case> cases = {
      {"slot is an array", Json::array({1, 2})},
      {"slot is a string", "abc"},
      {"slot is null", nullptr},
      {"salt missing", without("salt")},
      {"iv missing", without("iv")},
      {"wrapped missing", without("wrapped")},
      {"salt is a number", with("salt", 5)},
      {"iv is null", with("iv", nullptr)},
      {"wrapped is an object", with("wrapped", Json::object())},
      {"salt not ASCII", with("salt", "ABEiM0RVZneImaq7zN3u/w\u00E9=")},
      {"iv wrong padding", with("iv", "AQIDBAUGBwgJCgs")},
      {"iv of 11 bytes", with("iv", _b64(Bytes(11, 1)))},
      {"iv of 13 bytes", with("iv", _b64(Bytes(13, 1)))},
      {"wrapped of 47 bytes", with("wrapped", _b64(Bytes(47, 1)))},
      {"wrapped of 15 bytes", with("wrapped", _b64(Bytes(15, 1)))},
      {"wraps a 16-byte key", wrapping(16)},
      {"wraps a 48-byte key", wrapping(48)},
      {"iters zero", with("iters", 0)},
      {"iters negative", with("iters", -1000)},
      {"iters fractional", with("iters", 1000.0)},
      {"iters a string", with("iters", "1000")},
      {"iters boolean", with("iters", true)},
      {"iters null", with("iters", nullptr)},
      {"iters above the limit", with("iters", kMaxSlotIters + 1)},
      {"iters beyond 64 bits", with("iters", parse_json("123456789012345678901234567890"))},
      {"iters huge unsigned", with("iters", std::uint64_t{18446744073709551615u})},
  };
  // The unchanged slot opens with this secret. Without this check a wrong secret would make every
  // refusal below pass for the wrong reason.
  ASSERT_EQ(to_hex(open_slot("Gizli şifre ☕ 1", good)), to_hex(kMaster));
  for (const Case& c : cases) {
    Json slots = Json::object();
    slots["password"] = c.slot;
    // Whatever is wrong, the caller sees one type of exception; a JSON type error that escaped
    // from a damaged slot would fail the test.
    EXPECT_THROW(unlock_with_password("Gizli şifre ☕ 1", slots), CryptoError) << c.what;
  }
  // Slot sets of the wrong shape or without the member asked for.
  Json only_password = Json::object();
  only_password["password"] = good;
  Json only_recovery = Json::object();
  only_recovery["recovery"] = Json::parse(kPyRecoverySlot);
  // Each set is good but lacks the slot asked for, and the other slot must not be tried in its
  // place.
  EXPECT_THROW(unlock_with_recovery("01DKF5MHP0C1Z0WV", only_password), CryptoError);
  EXPECT_THROW(unlock_with_password("Gizli şifre ☕ 1", only_recovery), CryptoError);
  // Not even an object: an array that holds a good slot, a text, null and a number.
  for (const Json& bad : {Json::array({good}), Json("x"), Json(nullptr), Json(3)}) {
    EXPECT_THROW(unlock_with_password("Gizli şifre ☕ 1", bad), CryptoError);
    EXPECT_THROW(unlock_with_recovery("01DKF5MHP0C1Z0WV", bad), CryptoError);
  }
}

TEST(Slots, OnlyThirtyTwoByteMasterKeysAndBoundedCountsAreUsed) {
  // A key of the wrong size is refused when the slot is made, not first when it is opened.
  EXPECT_THROW(make_slot(Bytes(16, 1), "s", 1), CryptoError);
  EXPECT_THROW(make_slot(Bytes(33, 1), "s", 1), CryptoError);
  EXPECT_THROW(make_slot(kMaster, "s", 0), CryptoError);
  // The limit is checked on making as well as on opening, so no slot is written that could not be
  // read back.
  EXPECT_THROW(make_slot(kMaster, "s", kMaxSlotIters + 1), CryptoError);
  const Bytes salt(16, 2);
  // The last count does not fit in 32 bits, so it would pass as 0 if it were narrowed before the
  // check.
  for (std::int64_t iters : {std::int64_t{0}, std::int64_t{-1}, kMaxSlotIters + 1,
                             std::int64_t{1} << 40}) {
    EXPECT_THROW(derive_kek("s", salt, iters), CryptoError) << iters;
  }
}

TEST(Slots, AddSlotReturnsACopy) {
  const Json original = py_slot_set();
  // The new password slot wraps the same master key, so blobs sealed under that key stay readable
  // and the recovery slot need not change.
  const Json replaced = add_slot(kMaster, "password", "yeni parola", original);
  EXPECT_EQ(original, py_slot_set());  // unchanged
  // Replacing keeps the member's place, while a new name is appended at the end, as the next slot
  // shows.
  EXPECT_EQ(replaced.begin().key(), "password");  // replaced where it stood
  EXPECT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced["recovery"], original["recovery"]);
  EXPECT_EQ(replaced["password"]["iters"], kPbkdf2Iters);
  EXPECT_EQ(to_hex(unlock_with_password("yeni parola", replaced)), to_hex(kMaster));

  const Json added = add_slot(kMaster, "yedek", "ikinci", original);
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(std::prev(added.end()).key(), "yedek");
  EXPECT_EQ(added["password"], original["password"]);

  EXPECT_THROW(add_slot(kMaster, "x", "s", Json::array()), CryptoError);
}

// ---------------------------------------------------------------- sealed blobs

TEST(SealedBlob, SizesAndFreshIvs) {
  const std::string empty = seal_blob(kMaster, std::string_view());
  // 12 bytes of IV and 16 of tag make 28, which base64 turns into 40 characters. An empty text
  // therefore still gives a blob, and it opens to nothing.
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_TRUE(open_blob(kMaster, empty).empty());
  // 32 + 28 = 60 bytes, so 80 characters, the size a sealed master key has in pairing too.
  EXPECT_EQ(seal_blob(kMaster, kMaster).size(), 80u);

  // Equal texts must not give equal blobs, since that would show that the IV was used twice under
  // one key.
  const std::string a = seal_blob(kMaster, "aynı metin");
  const std::string b = seal_blob(kMaster, "aynı metin");
  EXPECT_NE(a, b);
  EXPECT_EQ(open_blob(kMaster, a).as_text(), "aynı metin");
  EXPECT_EQ(open_blob(kMaster, b).as_text(), "aynı metin");

  // Line breaks and other ASCII outside the alphabet are skipped.
  std::string wrapped;
  // Ten is not a multiple of four, so most breaks fall inside a base64 group.
  for (std::size_t i = 0; i < a.size(); ++i) {
    wrapped += a[i];
    if (i % 10 == 9) wrapped += "\r\n";
  }
  EXPECT_EQ(open_blob(kMaster, wrapped).as_text(), "aynı metin");
}

TEST(SealedBlob, RefusesWrongKeysAlteredAndShortBlobs) {
  const std::string blob = seal_blob(kMaster, "gizli veri");
  Bytes other_key = kMaster;
  // A single bit of the key differs, in its last byte.
  other_key[31] ^= 1;
  EXPECT_THROW(open_blob(other_key, blob), CryptoError);

  const Bytes raw = _unb64(blob);
  // Covers IV, ciphertext and tag alike, as all three lie in the decoded bytes.
  for (std::size_t bit = 0; bit < raw.size() * 8; ++bit) {
    Bytes changed = raw;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_THROW(open_blob(kMaster, _b64(changed)), CryptoError) << bit;
  }
  // 27 bytes, one fewer than IV and tag need, so there is no room even for an empty text.
  EXPECT_THROW(open_blob(kMaster, _b64(Bytes(raw.begin(), raw.begin() + 27))), CryptoError);
  EXPECT_THROW(open_blob(kMaster, ""), CryptoError);
  // The 10-byte text gives 38 bytes, whose base64 ends in one padding character, and that is the
  // one removed.
  EXPECT_THROW(open_blob(kMaster, blob.substr(0, blob.size() - 1)), CryptoError);  // padding
  EXPECT_THROW(open_blob(kMaster, blob + "\u00E7"), CryptoError);                  // not ASCII

  // Only 32 is accepted. The neighbours 31 and 33 catch an inexact comparison, and 16 catches a
  // fall back to a shorter AES key.
  for (std::size_t len : {0u, 16u, 31u, 33u, 64u}) {
    EXPECT_THROW(seal_blob(Bytes(len, 1), "x"), CryptoError) << len;
    EXPECT_THROW(open_blob(Bytes(len, 1), blob), CryptoError) << len;
  }
}

// ---------------------------------------------------------------- pairing

TEST(Pairing, KnownAnswer) {
  // Python: A's private key (PKCS#8) and B's public key; shared key by ECDH, then HKDF with
  // b"orv-pair-salt-v1" and b"orvanta-pair-v1.0"; code over b"vc" + shared key.
  const Bytes a_pkcs8 = _unb64(
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHy49TFtqeYgBAgMEBQYHCAkKCwwNDg8QERITFBUW"
      "FxihRANCAASUW6+/5Ju//lwz1JzQg9p1zoBarx8qgs+wEOCWgWNYKkD39pKjJQaeIswP4EwOaDIvRFnkUQbVQyXu"
      "I7jGa9GE");
  const std::string b_pub =
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEQ8UkhviC6Qv0znZXy77QOv/ujw0SlQuPyY46K4FoUH4vj60bbn1f"
      "dPsdfXGKl4Ma0jhXIa1G9XvwGHq0dbB/CQ==";
  // The decoder advances the pointer it is given, so it gets a copy and the buffer's own pointer
  // stays as it was.
  const unsigned char* p = a_pkcs8.data();
  PairPrivateKey a(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(a_pkcs8.size())));
  ASSERT_TRUE(a);
  // Both inputs are fixed, so this pins the whole chain from key agreement through HKDF, which a
  // round trip between two fresh pairs could not do.
  const SecretBytes shared = pair_shared_key(a, b_pub);
  EXPECT_EQ(to_hex(shared), "0f5d0576628a63298ee318128f0c6f736fdada8d5ec7226d5991ca9082db58aa");
  EXPECT_EQ(pair_verification_code(shared), "059244");
}

TEST(Pairing, VerificationCodeIsSixDigits) {
  // Python hashlib: this key's code is 555, shown with its leading zeros.
  EXPECT_EQ(pair_verification_code(
                from_hex("78492327dd0ec7eaa1af88c3e452fc871c148ec27160651a6a851c5eddebf578")),
            "000555");
  EXPECT_EQ(pair_verification_code(kMaster), "719481");
  for (int i = 0; i < 300; ++i) {
    Bytes key = kMaster;
    key[0] = static_cast<std::uint8_t>(i);
    // The second byte makes keys 256 to 299 differ from keys 0 to 43, whose first byte is the
    // same.
    key[1] = static_cast<std::uint8_t>(i >> 8);
    const std::string code = pair_verification_code(key);
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9') << code;
  }
}

TEST(Pairing, BothSidesAgreeAndHandOverTheMasterKey) {
  PairKeypair a = pair_new_keypair();
  PairKeypair b = pair_new_keypair();
  // 91 bytes of DER make 31 base64 groups, so 124 characters.
  ASSERT_EQ(a.pub_b64.size(), 124u);
  const Bytes der = _unb64(a.pub_b64);
  ASSERT_EQ(der.size(), 91u);
  // The first 26 bytes name the key type and the curve, and the 27th, 04, marks an uncompressed
  // point. 64 bytes of coordinates follow, which completes the 91.
  EXPECT_EQ(to_hex(ByteView(der).first(27)),
            "3059301306072a8648ce3d020106082a8648ce3d030107034200" "04");

  const SecretBytes ka = pair_shared_key(a.priv, b.pub_b64);
  const SecretBytes kb = pair_shared_key(b.priv, a.pub_b64);
  ASSERT_EQ(ka.size(), 32u);
  // Each side combines its own private key with the other's public key. Equal results are what
  // lets both show the same code and lets one open what the other sealed.
  EXPECT_EQ(ka, kb);
  EXPECT_EQ(pair_verification_code(ka), pair_verification_code(kb));

  const std::string sealed = pair_seal_master(ka, kMaster);
  EXPECT_EQ(sealed.size(), 80u);
  EXPECT_EQ(to_hex(pair_open_master(kb, sealed)), to_hex(kMaster));

  // A second pairing of the same two devices makes new keys.
  PairKeypair a2 = pair_new_keypair();
  PairKeypair b2 = pair_new_keypair();
  const SecretBytes k2 = pair_shared_key(a2.priv, b2.pub_b64);
  EXPECT_FALSE(k2 == ka);
  // A master key sealed in one pairing cannot be opened with the key of another.
  EXPECT_THROW(pair_open_master(k2, sealed), CryptoError);

  // Moving the private key leaves an empty holder that derives nothing.
  PairPrivateKey moved = std::move(a.priv);
  EXPECT_FALSE(a.priv);
  EXPECT_THROW(pair_shared_key(a.priv, b.pub_b64), CryptoError);
  EXPECT_EQ(pair_shared_key(moved, b.pub_b64), ka);
}

// The first call with a null target returns the length, the second writes and advances p, which is
// why p is separate from the buffer. The key stays with the caller, who frees it.
std::string spki_b64(EVP_PKEY* pkey) {
  const int len = i2d_PUBKEY(pkey, nullptr);
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_PUBKEY(pkey, &p);
  return _b64(der);
}

TEST(Pairing, RefusesPeerKeysThatAreNotUncompressedP256) {
  PairKeypair me = pair_new_keypair();
  const PairKeypair peer = pair_new_keypair();
  const Bytes good = _unb64(peer.pub_b64);
  ASSERT_EQ(good.size(), 91u);

  EVP_PKEY* compressed = EVP_EC_gen("P-256");
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           "compressed"),
            1);
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  EVP_PKEY* x25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");

  Bytes off_curve = good;
  // The last byte belongs to the Y coordinate, so the DER still parses but the point no longer
  // satisfies the curve equation.
  off_curve[90] ^= 1;
  Bytes other_curve_oid = good;  // prime256v1 -> prime239v1 (same OID length)
  // Byte 22 is the last one of the curve's identifier; the lengths around it remain right.
  other_curve_oid[22] = 0x04;
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes garbage(91, 0);
  // Zeros with the point marker in its usual place, so a check of the size and that one byte would
  // accept it.
  garbage[26] = 0x04;

  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"compressed point", spki_b64(compressed)},
      {"P-384 key", spki_b64(p384)},
      {"X25519 key", spki_b64(x25519)},
      {"point not on the curve", _b64(off_curve)},
      {"other curve", _b64(other_curve_oid)},
      {"trailing byte", _b64(trailing)},
      {"truncated", _b64(Bytes(good.begin(), good.end() - 1))},
      {"not DER", _b64(garbage)},
      {"not base64", peer.pub_b64 + "\u00FC"},
      {"empty", ""},
  };
  // Shows that the format setting took effect: a compressed point drops the 32-byte Y, and 91 - 32
  // = 59. Otherwise the first case would test an ordinary key.
  EXPECT_EQ(_unb64(cases[0].text).size(), 59u);
  for (const Case& c : cases) {
    EXPECT_THROW(pair_shared_key(me.priv, c.text), CryptoError) << c.what;
  }
  // The same private key works with an intact peer key, so the refusals above came from the peer's
  // side.
  EXPECT_EQ(pair_shared_key(me.priv, peer.pub_b64).size(), 32u);
  EVP_PKEY_free(compressed);
  EVP_PKEY_free(p384);
  EVP_PKEY_free(x25519);
}

// ---------------------------------------------------------------- SecretBytes

TEST(SecretBytesTest, MovesClonesAndCompares) {
  SecretBytes a{ByteView(kMaster)};
  // A copy has to be asked for by name, and it is independent: the flipped bit below changes b and
  // not c.
  SecretBytes b = a.clone();
  EXPECT_EQ(a, b);
  SecretBytes c = std::move(a);
  // The source must end up empty, so that the secret does not remain in two places after a move.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(c, b);
  b.data()[0] ^= 1;
  EXPECT_FALSE(c == b);
  // A matching prefix is not equality; the lengths have to agree too.
  EXPECT_FALSE(c == SecretBytes(ByteView(kMaster).first(31)));
  // Move assignment onto an object that already holds a secret: it takes the new content, and the
  // source is emptied again.
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.size(), 32u);
  EXPECT_EQ(SecretBytes(), SecretBytes(0));
}

TEST(Base64, FollowsTheLenientRule) {
  EXPECT_EQ(_b64(bytes_of("ab")), "YWI=");
  EXPECT_EQ(_unb64("Y W\nI="), Bytes({'a', 'b'}));
  // Skipping stray characters does not extend to missing padding, which is refused, and so is a
  // character outside ASCII.
  EXPECT_THROW(_unb64("YWI"), CryptoError);
  EXPECT_THROW(_unb64("YW\u00C7I="), CryptoError);
}

// libcrypto is loaded at its first use. Without it, the functions that need it throw
// LibraryUnavailable, never CryptoError, so a missing library is not taken for a
// wrong password or a bad blob; a library without the functions is refused by name; and
// afterwards the real one loads again.
TEST(LoadedLibraries, MissingOrWrongLibraryIsNotACryptoFailure) {
  std::array<std::uint8_t, 16> bytes{};
#ifdef _WIN32
  const std::string other = "zlib1.dll";
#else
  // A real library that loads but has none of the functions asked for, so the failure comes at the
  // first symbol and not at the file.
  const std::string other = "libz.so.1";
#endif
  const struct {
    const char* why;
    std::function<void(const std::string&)> with_name;  // runs the calls below with the loader renamed
    std::function<void()> use;  // with the real library
    // The function named in the error when a library loads but lacks it, so it has to match the
    // first one the loader looks up.
    const char* first_symbol;
  } cases[] = {
      {"libcrypto",
       [&](const std::string& name) {
         // The changed name applies while this object lives, so it ends with the call and c.use()
         // below meets the real library.
         const testing::ScopedCryptoLibraryName scoped(name);
         EXPECT_THROW(random_fill(bytes), LibraryUnavailable);
         EXPECT_THROW(sha256({bytes_of("abc")}), LibraryUnavailable);
         // Not wrapped like the two calls above: its exception leaves the function and is examined
         // by the catch in the loop.
         openssl();
       },
       [] { EXPECT_EQ(to_hex(sha256({bytes_of("abc")})),
                      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"); },
       "RAND_bytes"},
  };
  for (const auto& c : cases) {
    for (const std::string& name : {std::string("orv-olmayan-kitaplik"), other}) {
      try {
        c.with_name(name);
        // Reached only when nothing was thrown, which would mean that the wrong library was
        // accepted.
        ADD_FAILURE() << c.why << ": " << name << " was taken";
      } catch (const LibraryUnavailable& e) {
        const std::string what = e.what();
        // The message has to say what is missing: the library's name when it cannot be found, the
        // function's name when the library lacks it.
        EXPECT_NE(what.find(name == other ? c.first_symbol : name.c_str()), std::string::npos) << c.why << ": " << what;
      }
    }
    // A failed load must not be remembered, so the next use with the right name has to succeed.
    c.use();
  }
}

// Secrets are compared without an early exit and wiped without libcrypto (destructors
// wipe, and must not load or fail).
TEST(Secret, ConstantTimeCompareAndWipe) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"anahtar", "anahtar", true},
      {"anahtar", "Anahtar", false},
      {"anahtar", "anahtaR", false},
      {std::string(1000, 'x') + "a", std::string(1000, 'x') + "b", false},
  };
  for (const auto& c : cases) {
    // The function gets a single length, so both sides must have it, as every pair in the table
    // does. The differences sit in the first byte, in the last, and behind 1000 equal ones.
    EXPECT_EQ(constant_time_equal(c.a.data(), c.b.data(), c.a.size()), c.equal) << c.a << " / " << c.b;
  }
  std::array<std::uint8_t, 33> bytes;
  // A non-zero pattern makes every byte that was not wiped show up, and the odd length of 33
  // catches a wipe that works in whole words and forgets the rest.
  bytes.fill(0xA5);
  secure_wipe(bytes.data(), bytes.size());
  for (std::uint8_t b : bytes) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace orv
