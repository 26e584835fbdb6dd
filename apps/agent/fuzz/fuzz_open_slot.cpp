// open_slot, unlock_with_password and unlock_with_recovery on arbitrary slot JSON, as a
// backup import meets it. Input: the secret, a line break, then the JSON text (read by
// parse_json, as the request body is); the value is tried as one slot and as a slot set.
//
// A slot is only opened when its derivation is cheap: every slot this system makes asks
// for 600000 rounds, and a slot without "iters" means the same, so such slots are left out
// (the seeds use "iters": 1). What is checked before the derivation (types, base64,
// lengths, the range of "iters") is fuzzed in full, since it does not depend on the count.
#include "fuzz_support.h"
#include "text/json_text.h"
#include "crypto/key_slots.h"

namespace {

constexpr std::int64_t kAffordableIters = 64;

// False for a well-formed slot that would run more rounds than a fuzzing run can pay.
bool affordable(const orv::Json& slot) {
  if (!slot.is_object()) return true;
  const auto it = slot.find("iters");
  if (it == slot.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() <= kAffordableIters;
  if (it->is_number_integer()) return it->get<std::int64_t>() <= kAffordableIters;
  return true;
}

template <class Open>
void try_open(Open open) {
  try {
    const orv::SecretBytes key = open();
    FUZZ_CHECK(key.size() == 32);
  } catch (const orv::CryptoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orv::fuzz::as_text(data, size);
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return -1;
  const std::string_view secret = text.substr(0, nl);
  orv::Json value;
  try {
    value = orv::parse_json(text.substr(nl + 1));
  } catch (const orv::JsonError&) {
    return 0;
  }

  if (affordable(value)) try_open([&] { return orv::open_slot(secret, value); });
  if (value.is_object()) {
    const auto pw = value.find("password");
    if (pw == value.end() || affordable(*pw)) {
      try_open([&] { return orv::unlock_with_password(secret, value); });
    }
    const auto rec = value.find("recovery");
    if (rec == value.end() || affordable(*rec)) {
      try_open([&] { return orv::unlock_with_recovery(secret, value); });
    }
  }
  return 0;
}
