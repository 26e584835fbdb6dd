// The backup import from blob JSON to rows, with the steps the /backup/import handler
// takes after its body is read: open the slot set, open mappings_ct with the master key,
// require UTF-8, parse the mappings text, import_mappings into the vault.
//
// Input: the mappings text. A fuzzed ciphertext would never pass the tag, so the input is
// sealed under the fixed master key first and everything after the tag is fuzzed. The
// slots use one PBKDF2 round for the same reason.
//
// After the import the vault must be consistent: every row of the user resolves to its
// own value, a trimmed value finds its own token, the rows export as backup text, and
// importing the export again adds nothing.
#include "bridge/backup_format.h"
#include "fuzz_support.h"
#include "text/json_text.h"
#include "text/unicode_text.h"
#include "vault/vault.h"
#include "crypto/key_slots.h"
#include "crypto/sealed_blob.h"

#include <memory>
#include <set>

using orv::Json;

namespace {

constexpr const char* kPassword = "fuzz-pass";
constexpr const char* kUser = "fuzz-user";

struct Fixture {
  orv::SecretBytes master_key{32};
  Json slots;
  std::unique_ptr<orv::LocalVault> vault;

  Fixture() {
    for (std::size_t i = 0; i < master_key.size(); ++i) master_key.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
    slots = Json::object();
    slots["password"] = orv::make_slot(master_key, kPassword, 1);
    slots["recovery"] = orv::make_slot(master_key, orv::normalize_code("FUZZ-0000-0000-0000"), 1);
    vault = std::make_unique<orv::LocalVault>(orv::fuzz::scratch_dir() / "import.db");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Json rows_json(const std::vector<orv::ExportedRow>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) {
    Json row = Json::object();
    row["scope"] = r.scope;
    row["entity_type"] = r.entity_type;
    row["token"] = r.token;
    row["real_value"] = r.real_value;
    row["created_at"] = r.created_at;
    list.push_back(std::move(row));
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  orv::LocalVault& vault = *f.vault;

  // The blob as the export writes it, then the request body as the handler reads it.
  Json blob = Json::object();
  blob["v"] = 1;
  blob["slots"] = f.slots;
  blob["fingerprint"] = orv::vault_fingerprint(f.master_key);
  blob["mappings_ct"] = orv::seal_blob(f.master_key, orv::ByteView(data, size));
  Json request = Json::object();
  request["blob"] = std::move(blob);
  request["password"] = kPassword;
  const Json body = orv::parse_json(orv::to_ascii_json(request));

  const Json& b = body["blob"];
  const orv::SecretBytes key = orv::unlock_with_password(body["password"].get<std::string>(), b["slots"]);
  const orv::SecretBytes plain = orv::open_blob(key, b["mappings_ct"].get<std::string>());
  FUZZ_CHECK(plain.size() == size && std::equal(data, data + size, plain.data()));
  if (!orv::is_valid_utf8(plain.as_text())) return 0;
  Json rows;
  try {
    rows = orv::parse_json(plain.as_text());
  } catch (const orv::JsonError&) {
    return 0;
  }

  const std::int64_t restored = vault.import_mappings(kUser, orv::import_rows(rows)).restored;
  FUZZ_CHECK(restored >= 0);
  FUZZ_CHECK(restored <= (rows.is_array() ? static_cast<std::int64_t>(rows.size()) : 0));

  const std::vector<orv::ExportedRow> exported = vault.export_mappings(kUser);
  FUZZ_CHECK(static_cast<std::int64_t>(exported.size()) <= restored);
  std::set<std::pair<std::string, std::string>> tokens;
  for (const auto& r : exported) {
    FUZZ_CHECK(tokens.emplace(r.scope, r.token).second);  // a token is unique in its scope
    const auto value = vault.get_real_value(kUser, r.scope, r.token);
    FUZZ_CHECK(value && *value == r.real_value);
    if (orv::trim_view(r.real_value) == r.real_value && !r.real_value.empty()) {
      FUZZ_CHECK(vault.get_or_create_token(kUser, r.scope, r.entity_type, r.real_value) == r.token);
    }
  }

  // The export's own text, and its re-import, which merges into nothing new.
  const Json list = rows_json(exported);
  const std::string text = orv::to_ascii_json(list);
  FUZZ_CHECK(orv::parse_json(text) == list);
  FUZZ_CHECK(vault.import_mappings(kUser, orv::import_rows(list)).restored == static_cast<std::int64_t>(exported.size()));
  FUZZ_CHECK(vault.export_mappings(kUser).size() == exported.size());

  vault.wipe_user(kUser);
  return 0;
}
