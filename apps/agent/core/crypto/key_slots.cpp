/*
 * Wraps one random master key separately under each secret, so that any one slot is enough to
 * recover it. make_slot derives a key from the secret and a fresh salt and encrypts the master key
 * with AES-GCM; open_slot reverses this from the stored JSON members. new_vault_keys and add_slot
 * build slot sets, and the two unlock functions pick a slot by name. Recovery codes pass through
 * normalize_code both when a slot is made and when it is opened, so the two sides must stay in
 * step.
 */
#include "crypto/key_slots.h"

#include "crypto/key_slots_internal.h"
#include "crypto/primitives.h"
#include "text/unicode_text.h"

#include <array>

namespace orv {
namespace {

// Being noreturn lets slot_iters end in a call to it without a return value.
[[noreturn]] void fail() { throw CryptoError(); }

void check(bool ok) {
  if (!ok) fail();
}

constexpr std::size_t kSaltLen = 16;

// The JSON member `name` of `obj` as decoded base64 bytes; throws when it is missing,
// not a string or not base64.
Bytes b64_member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) fail();
  return _unb64(it->get_ref<const std::string&>());
}

// The slot's round count: kPbkdf2Iters when absent, else a JSON integer in range.
std::int64_t slot_iters(const Json& slot) {
  auto it = slot.find("iters");
  if (it == slot.end()) return kPbkdf2Iters;
  // The range is checked on the unsigned value, so the cast to a signed type cannot change it.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v < 1 || v > static_cast<std::uint64_t>(kMaxSlotIters)) fail();
    return static_cast<std::int64_t>(v);
  }
  // Needed for positive counts too: make_slot assigns a std::int64_t, which the JSON value holds
  // as signed until it is written out and parsed again.
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 1 || v > kMaxSlotIters) fail();
    return v;
  }
  fail();  // floats, strings, booleans, null, big integers
}

// The reference points into `slots`, which must outlive it.
const Json& named_slot(const Json& slots, const char* name) {
  if (!slots.is_object()) fail();
  auto it = slots.find(name);
  if (it == slots.end()) fail();
  return *it;
}

}  // namespace

// ---------------------------------------------------------------- recovery codes

std::string generate_recovery_code() {
  SecretBytes raw(16);
  random_fill(raw.span());
  std::string code;
  code.reserve(19);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i != 0 && i % 4 == 0) code += '-';
    // 256 is a multiple of 32, so the remainder favours no character and each one carries 5 random
    // bits, 80 for the whole code. A byte of 75 gives 75 % 32 = 11, which is "B".
    code += kCodeAlphabet[raw.data()[i] % 32];
  }
  return code;
}

std::string normalize_code(std::string_view code) {
  std::string out;
  for (std::size_t pos = 0; pos < code.size();) {
    // An invalid sequence is U+FFFD, a symbol, dropped below.
    char32_t c = next_code_point(code, pos);
    if (c == kInvalidCodePoint) c = 0xFFFD;
    // Root-locale upper case, not the process's: a Turkish mapping would turn i into U+0130.
    for (const char32_t u : to_upper_full(c)) {
      // Hyphens and spaces go here, so the grouping of a typed code does not matter: "ab1o-il"
      // becomes "AB1011".
      if (!is_letter(general_category(u)) && !has_numeric_value(u)) continue;
      if (u == 'O') {
        out += '0';
      } else if (u == 'I' || u == 'L') {
        out += '1';
      } else {
        append_utf8(out, u);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- key slots

SecretBytes derive_kek(std::string_view secret, ByteView salt, std::int64_t iters) {
  check(is_valid_utf8(secret));
  check(iters >= 1 && iters <= kMaxSlotIters);
  return pbkdf2_hmac_sha256(bytes_of(secret), salt, iters);
}

Json make_slot(ByteView master_key, std::string_view secret, std::int64_t iters) {
  check(master_key.size() == kAes256KeyLen);
  std::array<std::uint8_t, kSaltLen> salt{};
  std::array<std::uint8_t, kGcmIvLen> iv{};
  // A fresh salt gives each slot its own wrapping key, even when two slots share a secret.
  random_fill(salt);
  random_fill(iv);
  const SecretBytes kek = derive_kek(secret, salt, iters);
  // 32 bytes of encrypted key followed by the 16-byte tag, the 48 bytes that open_slot insists on.
  const Bytes wrapped = gcm_encrypt(kek, iv, master_key);
  Json slot = Json::object();
  slot["salt"] = _b64(salt);
  slot["iv"] = _b64(iv);
  slot["wrapped"] = _b64(wrapped);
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
  if (iv.size() != kGcmIvLen || wrapped.size() != kAes256KeyLen + kGcmTagLen) fail();
  const SecretBytes kek = derive_kek(secret, salt, iters);
  // A wrong secret derives a different key, which shows up here as a failed tag check, not as a
  // wrong master key.
  return gcm_decrypt(kek, iv, wrapped);
}

VaultKeys new_vault_keys(std::string_view vault_password, std::string_view recovery_code) {
  VaultKeys keys{SecretBytes(kAes256KeyLen), Json::object()};
  random_fill(keys.master_key.span());
  keys.slots["password"] = make_slot(keys.master_key, vault_password);
  keys.slots["recovery"] = make_slot(keys.master_key, normalize_code(recovery_code));
  return keys;
}

SecretBytes unlock_with_password(std::string_view vault_password, const Json& slots) {
  // The password is used exactly as given, unlike a recovery code: case, spaces and punctuation
  // all count.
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
  // Only this slot is derived anew; the others are copied as they are and still open, since the
  // master key they wrap has not changed.
  copy[std::string(name)] = make_slot(master_key, secret);
  return copy;
}

std::string vault_fingerprint(ByteView master_key) {
  // Depends on the master key alone, so changing the password leaves the fingerprint the same.
  const Sha256Digest digest = sha256({bytes_of(kFingerprintLabel), master_key});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::size_t i = 0; i < 16; ++i) {
    // High half of the byte first: 0xA7 becomes "a7", and 16 bytes give 32 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace orv
