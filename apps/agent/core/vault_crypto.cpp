/*
 * Keeps a 32-byte master key wrapped in JSON slots, uses it to seal blobs, and passes it to
 * another device. To unlock, a secret goes through PBKDF2 to a key-encryption key, which opens the
 * slot's AES-256-GCM wrapping and yields the master key for open_blob. To pair, both sides make a
 * P-256 key pair, exchange public halves and derive the same shared key, under which the master
 * key travels as an ordinary blob. No state is kept between calls. Bad input and failed library
 * calls end in the same CryptoError, except in normalize_code, which returns an empty string.
 */
#include "vault_crypto.h"

#include "base64.h"
#include "unicode_text.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace orv {
namespace {

// The exception carries no reason, so a caller cannot tell a wrong secret from a damaged slot or a
// failed library call.
[[noreturn]] void fail() { throw CryptoError(); }

// Unlike assert, this runs in every build, so calls that do the real work can stand inside its
// argument.
void check(bool ok) {
  if (!ok) fail();
}

// Copies nothing: the string must outlive the returned view.
ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// These deleters let check() throw at any step below without leaking the OpenSSL object already
// made.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The lengths are part of the stored format: a wrapped master key is 32 + 16 = 48 bytes, and a
// blob is its plaintext plus 12 + 16 = 28. Changing one makes existing slots and blobs unreadable.
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kIvLen = 12;
constexpr std::size_t kTagLen = 16;
// OpenSSL's length arguments are int; feed long inputs in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

void random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // A failed generator throws, so no caller goes on with a buffer still holding its initial zeros
  // as a key, salt or IV.
  check(out.size() <= INT_MAX && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1);
}

// SHA-256 over the concatenation of `parts`, without building the concatenation (the
// parts may hold a key).
std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts) {
  MdCtx ctx(EVP_MD_CTX_new());
  check(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1);
  // The parts run together without separators: "ab","c" and "a","bc" give the same digest. Both
  // callers pass a label first and the key last.
  for (ByteView p : parts) {
    check(EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1);
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1 && len == digest.size());
  return digest;
}

// The JSON member `name` of `obj` as decoded base64 bytes; throws when it is missing,
// not a string or not base64.
Bytes b64_member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) fail();
  return _unb64(it->get_ref<const std::string&>());
}

// The slot's round count: PBKDF2_ITERS when absent, else a JSON integer in range.
std::int64_t slot_iters(const Json& slot) {
  auto it = slot.find("iters");
  // A slot without a count depends on this constant: with another value its secret would derive a
  // different key and the slot would no longer open.
  if (it == slot.end()) return PBKDF2_ITERS;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // Compared as unsigned before the cast, so a number above the int64 range is refused instead
    // of turning negative.
    if (v < 1 || v > static_cast<std::uint64_t>(MAX_SLOT_ITERS)) fail();
    return static_cast<std::int64_t>(v);
  }
  // A count set from a signed integer, as make_slot does, arrives here if the slot was not
  // serialised and parsed in between.
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 1 || v > MAX_SLOT_ITERS) fail();
    return v;
  }
  fail();  // floats, strings, booleans, null, big integers
}

// The result refers into `slots`, which must stay alive and unchanged while it is used.
const Json& named_slot(const Json& slots, const char* name) {
  if (!slots.is_object()) fail();
  auto it = slots.find(name);
  if (it == slots.end()) fail();
  return *it;
}

}  // namespace

void PairPrivateKey::Free::operator()(EVP_PKEY* pkey) const noexcept { EVP_PKEY_free(pkey); }

// ---------------------------------------------------------------- base64

std::string _b64(ByteView data) { return base64_encode(data); }

// Turns the decoder's empty result into CryptoError, so callers handle malformed base64 like other
// bad input.
Bytes _unb64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) fail();
  return std::move(*decoded);
}

// ---------------------------------------------------------------- primitives

Bytes _gcm_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  // The IV is not part of the output, so the caller must store it. It must not repeat under one
  // key: GCM loses both secrecy and authenticity when it does.
  check(key.size() == kKeyLen && iv.size() == kIvLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  check(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                  iv.data()) == 1);
  // Ciphertext first, tag in the last 16 bytes. An empty plaintext skips the loop and yields the
  // tag alone.
  Bytes out(plaintext.size() + kTagLen);
  std::size_t done = 0;
  while (done < plaintext.size()) {
    const std::size_t n = std::min(kChunk, plaintext.size() - done);
    int len = 0;
    // GCM works as a stream cipher, so an update writes exactly as many bytes as it reads and
    // `done` serves as the offset into both buffers.
    check(EVP_EncryptUpdate(ctx.get(), out.data() + done, &len, plaintext.data() + done,
                            static_cast<int>(n)) == 1 &&
          static_cast<std::size_t>(len) == n);
    done += n;
  }
  int len = 0;
  // Writes no bytes in GCM but completes the tag, so it must come before the tag is fetched.
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &len) == 1 && len == 0);
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                            out.data() + done) == 1);
  return out;
}

SecretBytes _gcm_decrypt(ByteView key, ByteView iv, ByteView ciphertext_and_tag) {
  // Without the minimum length, the subtraction below would wrap around to a huge size.
  check(key.size() == kKeyLen && iv.size() == kIvLen && ciphertext_and_tag.size() >= kTagLen);
  const std::size_t ct_len = ciphertext_and_tag.size() - kTagLen;
  // The tag control takes a non-const pointer, so hand it a copy.
  std::array<std::uint8_t, kTagLen> tag{};
  std::memcpy(tag.data(), ciphertext_and_tag.data() + ct_len, kTagLen);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  check(ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                  iv.data()) == 1);
  // Until the final call has verified the tag, these bytes are unauthenticated and must not leave
  // the function.
  SecretBytes out(ct_len);
  std::size_t done = 0;
  while (done < ct_len) {
    const std::size_t n = std::min(kChunk, ct_len - done);
    int len = 0;
    check(EVP_DecryptUpdate(ctx.get(), out.data() + done, &len,
                            ciphertext_and_tag.data() + done, static_cast<int>(n)) == 1 &&
          static_cast<std::size_t>(len) == n);
    done += n;
  }
  // The expected tag has to be set before EVP_DecryptFinal_ex, which does the comparison.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                            tag.data()) == 1);
  std::uint8_t scratch[16];
  int len = 0;
  // A tag that does not verify: `out` is wiped on the way out.
  check(EVP_DecryptFinal_ex(ctx.get(), scratch, &len) == 1 && len == 0);
  return out;
}

SecretBytes _hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  // The lengths are cast to int below; a larger one would be cut or turn negative.
  check(ikm.size() <= INT_MAX && salt.size() <= INT_MAX && info.size() <= INT_MAX);
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  check(ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) ==
            1 &&
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) ==
            1);
  SecretBytes out(length);
  std::size_t out_len = length;
  // HKDF with SHA-256 can give at most 255 * 32 = 8160 bytes; a longer request fails here.
  check(EVP_PKEY_derive(ctx.get(), out.data(), &out_len) == 1 && out_len == length);
  return out;
}

// ---------------------------------------------------------------- recovery codes

std::string generate_recovery_code() {
  SecretBytes raw(16);
  random_fill(raw.span());
  std::string code;
  code.reserve(19);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A dash goes in before characters 4, 8 and 12, which makes four groups of four: 16 + 3 = 19
    // characters.
    if (i != 0 && i % 4 == 0) code += '-';
    // 256 is a multiple of 32, so the remainder favours no character: byte 77 picks index 13. Each
    // character carries 5 random bits, 80 in all.
    code += CODE_ALPHABET[raw.data()[i] % 32];
  }
  return code;
}

// Brings a typed code to the form its slot key is derived from: "abcd-o1il" becomes "ABCD0111". A
// change in this mapping can lock out existing recovery slots, because the derived key changes
// with it.
std::string normalize_code(std::string_view code) {
  // Upper-casing can triple the UTF-16 length; ICU lengths are int32_t.
  if (code.empty() || code.size() > static_cast<std::size_t>(INT32_MAX / 3)) return {};
  // UTF-8 -> UTF-16; an invalid sequence becomes U+FFFD, a symbol, dropped below.
  UErrorCode err = U_ZERO_ERROR;
  int32_t u16_len = 0;
  // The first call only measures: with no buffer, ICU reports an overflow error and the needed
  // length, so that error is expected here.
  u_strFromUTF8WithSub(nullptr, 0, &u16_len, code.data(), static_cast<int32_t>(code.size()),
                       0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return {};
  std::u16string src(static_cast<std::size_t>(u16_len), u'\0');
  // ICU functions return at once when the error code already holds a failure, so the overflow must
  // be cleared before the real call.
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(src.data(), u16_len, &u16_len, code.data(),
                       static_cast<int32_t>(code.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};

  // Root locale (""), not the process default: a Turkish default would map i to U+0130.
  err = U_ZERO_ERROR;
  // Measured anew because upper-casing can change the length: "ß" becomes "SS".
  const int32_t up_len = u_strToUpper(nullptr, 0, src.data(), u16_len, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return {};
  std::u16string upper(static_cast<std::size_t>(up_len), u'\0');
  err = U_ZERO_ERROR;
  u_strToUpper(upper.data(), up_len, src.data(), u16_len, "", &err);
  if (U_FAILURE(err)) return {};

  std::string out;
  int32_t i = 0;
  while (i < up_len) {
    UChar32 c;
    U16_NEXT(upper.data(), i, up_len, c);
    // Scripts without case keep their letters too, so the test covers the letter categories rather
    // than upper case alone.
    const int8_t cat = u_charType(c);
    const bool letter = cat == U_UPPERCASE_LETTER || cat == U_LOWERCASE_LETTER ||
                        cat == U_TITLECASE_LETTER || cat == U_MODIFIER_LETTER ||
                        cat == U_OTHER_LETTER;
    // Digits and other characters with a numeric value stay; dashes, spaces and symbols are
    // dropped, so grouping does not matter.
    if (!letter && u_getNumericValue(c) == U_NO_NUMERIC_VALUE) continue;
    // Look-alikes are folded after upper-casing, so a typed o, i or l is caught as well.
    if (c == 'O') {
      out += '0';
    } else if (c == 'I' || c == 'L') {
      out += '1';
    } else {
      append_utf8(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

// ---------------------------------------------------------------- key slots

// PBKDF2-HMAC-SHA256 (RFC 8018) for one 32-byte block. The keyed HMAC context is set up
// once and re-initialised each round; the library's PKCS5_PBKDF2_HMAC copies a whole HMAC
// context per round, which costs 15-25% over the primitive on every unlock.
SecretBytes _derive_kek(std::string_view secret, ByteView salt, std::int64_t iters) {
  check(is_valid_utf8(secret));
  // The upper bound limits how long a slot from elsewhere can keep this loop running.
  check(iters >= 1 && iters <= MAX_SLOT_ITERS);
  static_assert(kKeyLen == 32, "one SHA-256 block");
  struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  check(mac != nullptr);
  const std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
  check(ctx != nullptr);
  char digest[] = "SHA256";
  // The parameter points at `digest` instead of copying it, so the array must live until
  // EVP_MAC_init has read it. Size 0 means the length is taken from the terminator.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty secret is a valid key of length zero: the pointer must not be null.
  static const unsigned char kNoKey[1] = {0};
  const auto* key = secret.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(secret.data());
  check(EVP_MAC_init(ctx.get(), key, secret.size(), params) == 1);

  SecretBytes kek(kKeyLen);
  SecretBytes u(kKeyLen);
  // PBKDF2 appends the block number to the salt as four big-endian bytes, counting from 1.
  static const unsigned char kBlockIndex[4] = {0, 0, 0, 1};
  std::size_t len = 0;
  bool ok = EVP_MAC_update(ctx.get(), salt.data(), salt.size()) == 1 &&
            EVP_MAC_update(ctx.get(), kBlockIndex, sizeof kBlockIndex) == 1 &&
            EVP_MAC_final(ctx.get(), u.data(), &len, u.size()) == 1 && len == kKeyLen;
  check(ok);
  // The result is the XOR of all rounds. The first is copied here, so with iters = 3 the loop runs
  // twice and gives U1 ^ U2 ^ U3; with iters = 1 it does not run.
  std::memcpy(kek.data(), u.data(), kKeyLen);
  for (std::int64_t i = 1; i < iters; ++i) {
    // A null key restarts the HMAC with the key set above.
    ok = EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), u.data(), kKeyLen) == 1 &&
         EVP_MAC_final(ctx.get(), u.data(), &len, kKeyLen) == 1;
    check(ok);
    for (std::size_t k = 0; k < kKeyLen; ++k) kek.data()[k] ^= u.data()[k];
  }
  return kek;
}

Json make_slot(ByteView master_key, std::string_view secret, std::int64_t iters) {
  check(master_key.size() == kKeyLen);
  std::array<std::uint8_t, kSaltLen> salt{};
  std::array<std::uint8_t, kIvLen> iv{};
  // Salt and IV are drawn anew for each slot, so the same secret never leads to a recognisably
  // equal slot.
  random_fill(salt);
  random_fill(iv);
  const SecretBytes kek = _derive_kek(secret, salt, iters);
  const Bytes wrapped = _gcm_encrypt(kek, iv, master_key);
  Json slot = Json::object();
  slot["salt"] = _b64(salt);
  slot["iv"] = _b64(iv);
  slot["wrapped"] = _b64(wrapped);
  // Stored with the slot so that it still opens after the default count changes.
  slot["iters"] = iters;
  return slot;
}

SecretBytes open_slot(std::string_view secret, const Json& slot) {
  // Everything that can be checked without the secret is checked before the costly
  // derivation.
  if (!slot.is_object()) fail();
  const Bytes salt = b64_member(slot, "salt");
  const std::int64_t iters = slot_iters(slot);
  const Bytes iv = b64_member(slot, "iv");
  const Bytes wrapped = b64_member(slot, "wrapped");
  if (iv.size() != kIvLen || wrapped.size() != kKeyLen + kTagLen) fail();
  const SecretBytes kek = _derive_kek(secret, salt, iters);
  // No separate password check exists: a wrong secret derives another key, the tag does not verify
  // and CryptoError is thrown.
  return _gcm_decrypt(kek, iv, wrapped);
}

VaultKeys new_vault_keys(std::string_view vault_password, std::string_view recovery_code) {
  VaultKeys keys{SecretBytes(kKeyLen), Json::object()};
  random_fill(keys.master_key.span());
  keys.slots["password"] = make_slot(keys.master_key, vault_password);
  // Both slots wrap the same master key, so either secret opens the same data. The code is
  // normalised here exactly as in unlock_with_recovery; the two must stay alike.
  keys.slots["recovery"] = make_slot(keys.master_key, normalize_code(recovery_code));
  return keys;
}

// The password is used byte for byte, so case, spaces and Unicode form all count.
SecretBytes unlock_with_password(std::string_view vault_password, const Json& slots) {
  return open_slot(vault_password, named_slot(slots, "password"));
}

SecretBytes unlock_with_recovery(std::string_view recovery_code, const Json& slots) {
  const Json& slot = named_slot(slots, "recovery");
  return open_slot(normalize_code(recovery_code), slot);
}

Json add_slot(ByteView master_key, std::string_view name, std::string_view secret,
              const Json& slots) {
  if (!slots.is_object() || !is_valid_utf8(name)) fail();
  Json copy = slots;
  // Replaces a slot of the same name in the copy; `slots` itself is unchanged. Blobs stay readable
  // because only the wrapping is new. The secret is taken as given: for "recovery" pass
  // normalize_code's result, since unlock_with_recovery normalises what the user types.
  copy[std::string(name)] = make_slot(master_key, secret);
  return copy;
}

std::string vault_fingerprint(ByteView master_key) {
  const auto digest = sha256({bytes_of(_FINGERPRINT_LABEL), master_key});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Half of the digest, two lower-case hex digits per byte: 0xA7 gives "a7", 32 characters in all.
  // The same master key gives the same fingerprint on any device.
  for (std::size_t i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// ---------------------------------------------------------------- sealed blobs

std::string seal_blob(ByteView master_key, ByteView plaintext) {
  check(master_key.size() == kKeyLen);
  std::array<std::uint8_t, kIvLen> iv{};
  random_fill(iv);
  const Bytes sealed = _gcm_encrypt(master_key, iv, plaintext);
  // The layout is IV, ciphertext, tag. A 5-byte plaintext makes 12 + 5 + 16 = 33 bytes, which is
  // 44 base64 characters.
  Bytes blob;
  blob.reserve(kIvLen + sealed.size());
  blob.insert(blob.end(), iv.begin(), iv.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return _b64(blob);
}

std::string seal_blob(ByteView master_key, std::string_view plaintext) {
  return seal_blob(master_key, bytes_of(plaintext));
}

SecretBytes open_blob(ByteView master_key, std::string_view blob_b64) {
  check(master_key.size() == kKeyLen);
  const Bytes blob = _unb64(blob_b64);
  // Exactly 28 bytes is valid and opens to an empty plaintext. Anything shorter could not be split
  // into IV and tag below.
  if (blob.size() < kIvLen + kTagLen) fail();
  const ByteView all(blob);
  return _gcm_decrypt(master_key, all.first(kIvLen), all.subspan(kIvLen));
}

// ---------------------------------------------------------------- device pairing

namespace {

// DER SubjectPublicKeyInfo of a P-256 key with an uncompressed point:
// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 00 04 X Y } }.
constexpr std::size_t kSpkiLen = 91;
// The point takes the last 1 + 32 + 32 = 65 bytes, and 91 - 65 = 26.
constexpr std::size_t kSpkiPointOffset = 26;  // the 0x04 form byte of the point

}  // namespace

PairKeypair pair_new_keypair() {
  Pkey pkey(EVP_EC_gen("P-256"));
  check(pkey != nullptr);
  const int len = i2d_PUBKEY(pkey.get(), nullptr);
  check(len == static_cast<int>(kSpkiLen));
  Bytes der(kSpkiLen);
  // i2d_PUBKEY moves the pointer past what it wrote, so it gets a copy and `der` keeps its start.
  unsigned char* p = der.data();
  check(i2d_PUBKEY(pkey.get(), &p) == len);
  check(der[kSpkiPointOffset] == 0x04);
  // release() hands the key over to PairPrivateKey, which frees it from then on.
  return PairKeypair{PairPrivateKey(pkey.release()), _b64(der)};
}

SecretBytes pair_shared_key(const PairPrivateKey& my_priv, std::string_view their_pub_b64) {
  check(static_cast<bool>(my_priv));
  const Bytes der = _unb64(their_pub_b64);
  // Only the uncompressed P-256 form has this length and form byte; the decoder and the
  // curve check below refuse everything else that might share them.
  if (der.size() != kSpkiLen || der[kSpkiPointOffset] != 0x04) fail();
  const unsigned char* p = der.data();
  Pkey peer(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // The decoder stops at the end of the structure; requiring `p` to reach the end of the buffer
  // refuses trailing bytes.
  if (!peer || p != der.data() + der.size()) fail();
  if (EVP_PKEY_is_a(peer.get(), "EC") != 1) fail();
  char group[64] = {0};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(peer.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                     sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    fail();
  }

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, my_priv.get(), nullptr));
  // validate_peer = 1: the point must lie on the curve and not be the identity.
  check(ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) == 1);
  std::size_t z_len = 0;
  // The first call asks for the length: the shared secret is the point's x coordinate, 32 bytes on
  // P-256.
  check(EVP_PKEY_derive(ctx.get(), nullptr, &z_len) == 1 && z_len == kKeyLen);
  SecretBytes z(z_len);
  check(EVP_PKEY_derive(ctx.get(), z.data(), &z_len) == 1 && z_len == kKeyLen);
  // The raw coordinate is not uniformly random, so it is hashed into a key. Both devices must use
  // the same salt and info strings or their keys differ.
  return _hkdf_sha256(z, bytes_of(_PAIR_SALT), bytes_of(_PAIR_INFO), kKeyLen);
}

std::string pair_seal_master(ByteView shared_key, ByteView master_key) {
  // The shared key takes the place of the master key here, so it must be 32 bytes as well, which
  // pair_shared_key's result is.
  return seal_blob(shared_key, master_key);
}

SecretBytes pair_open_master(ByteView shared_key, std::string_view blob_b64) {
  return open_blob(shared_key, blob_b64);
}

std::string pair_verification_code(ByteView shared_key) {
  const auto digest = sha256({bytes_of(_VERIFY_LABEL), shared_key});
  // Assembled by shifts, so devices of either byte order get the same number.
  const std::uint32_t v = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  std::string out(6, '0');
  // Digits are filled in from the right over a string of zeros, so short numbers keep their width:
  // digest bytes 00 0F 42 47 are 1000007, which leaves 7 and shows as "000007".
  std::uint32_t n = v % 1000000;
  for (int i = 5; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return out;
}

}  // namespace orv
