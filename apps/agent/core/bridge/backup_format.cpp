/*
 * Converts the vault's rows and the user's terms to and from the JSON of a backup. On export,
 * mappings_text and terms_text produce plain text, and make_backup_blob wraps the texts it is
 * handed, which it expects already sealed. On import, read_backup_blob checks the outer shape
 * without a key, then open_mappings and open_terms decrypt with the master key, check the encoding
 * and parse. A sealed part of the wrong kind throws, while a malformed entry inside a parsed list
 * is dropped alone.
 */
#include "bridge/backup_format.h"

#include "crypto/sealed_blob.h"
#include "bridge/internal_failure.h"
#include "masking/terms.h"
#include "text/unicode_text.h"

namespace orv {

BackupBlob read_backup_blob(const Json* blob) {
  const Json empty = Json::object();
  // A missing or falsy blob is read as an empty object, so it is reported as kNoSlots;
  // kNotAnObject is left for other values, such as a non-empty string. The null test must come
  // first, since the next one dereferences the pointer.
  const Json& b = blob == nullptr || is_falsy_json(*blob) ? empty : *blob;
  if (!b.is_object()) throw BlobError{BlobProblem::kNotAnObject};
  BackupBlob out;
  const auto slots = b.find("slots");
  if (slots == b.end() || is_falsy_json(*slots)) throw BlobError{BlobProblem::kNoSlots};
  out.slots = *slots;
  // These members are copied whatever their JSON type; open_mappings and open_terms are what
  // refuse a sealed text that is not a string.
  if (const auto f = b.find("fingerprint"); f != b.end()) out.fingerprint = *f;
  if (const auto ct = b.find("mappings_ct"); ct != b.end()) out.mappings_ct = *ct;
  if (const auto ct = b.find("terms_ct"); ct != b.end()) out.terms_ct = *ct;
  return out;
}

Json make_backup_blob(const std::optional<Json>& slots, const std::optional<Json>& fingerprint,
                      std::string mappings_ct, std::optional<std::string> terms_ct) {
  Json blob = Json::object();
  blob["v"] = 1;
  // Slots and fingerprint are written as null when absent, so both keys are always there, whereas
  // terms_ct is left out entirely when there is none.
  blob["slots"] = slots.value_or(Json(nullptr));
  blob["fingerprint"] = fingerprint.value_or(Json(nullptr));
  blob["mappings_ct"] = std::move(mappings_ct);
  if (terms_ct) blob["terms_ct"] = std::move(*terms_ct);
  return blob;
}

// Both lists are written even when empty. The member names must stay those open_terms looks up, or
// terms would silently vanish on import.
Json terms_json(const UserTerms& terms) {
  Json out = Json::object();
  Json mask = Json::array();
  for (const MaskTermRow& m : terms.mask) {
    Json t = Json::object();
    t["term"] = m.term;
    t["type"] = m.type;
    mask.push_back(std::move(t));
  }
  Json keep = Json::array();
  for (const std::string& k : terms.keep) keep.push_back(k);
  out["mask"] = std::move(mask);
  out["keep"] = std::move(keep);
  return out;
}

std::string terms_text(const UserTerms& terms) {
  return to_ascii_json(terms_json(terms));
}

UserTerms open_terms(const SecretBytes& master_key, const Json& terms_ct) {
  if (!terms_ct.is_string()) throw InternalFailure("terms are not sealed text");
  const SecretBytes plain = open_blob(master_key, terms_ct.get_ref<const std::string&>());
  // Checked before parsing, so bytes that decrypt but are not UTF-8 fail the whole call and never
  // reach a term.
  if (!is_valid_utf8(plain.as_text())) throw InternalFailure("terms are not UTF-8");
  const Json doc = parse_json(plain.as_text());
  UserTerms out;
  // A parsed document that is no object counts as having no terms, not as an error.
  if (!doc.is_object()) return out;
  if (const auto mask = doc.find("mask"); mask != doc.end() && mask->is_array()) {
    for (const Json& m : *mask) {
      if (!m.is_object()) continue;
      const auto term = m.find("term");
      const auto type = m.find("type");
      if (term == m.end() || !term->is_string() || !is_term_text(term->get_ref<const std::string&>())) continue;
      std::string t = type != m.end() && type->is_string() ? type->get<std::string>() : std::string();
      // A missing or non-string type arrives here as an empty string and, if accepted, becomes
      // kTypeOzel below. A type that is refused drops the whole term; it does not fall back to the
      // default.
      if (!is_term_type(t)) continue;
      if (t.empty()) t = std::string(kTypeOzel);
      out.mask.push_back({trim(term->get_ref<const std::string&>()), std::move(t)});
    }
  }
  if (const auto keep = doc.find("keep"); keep != doc.end() && keep->is_array()) {
    for (const Json& k : *keep) {
      if (k.is_string() && is_term_text(k.get_ref<const std::string&>())) out.keep.push_back(trim(k.get<std::string>()));
    }
  }
  return out;
}

// Takes the rows by value and moves their strings into the JSON, so a caller that moves its vector
// in avoids copying every real value. Row order is kept.
std::string mappings_text(std::vector<ExportedRow> rows) {
  Json list = Json::array();
  for (auto& r : rows) {
    Json row = Json::object();
    row["scope"] = std::move(r.scope);
    row["entity_type"] = std::move(r.entity_type);
    row["token"] = std::move(r.token);
    row["real_value"] = std::move(r.real_value);
    row["created_at"] = std::move(r.created_at);
    list.push_back(std::move(row));
  }
  return to_ascii_json(list);
}

namespace {

// A member as it binds; none for arrays, objects and binary data, which have no column form.
std::optional<ImportValue> import_value(const Json& v) {
  if (v.is_string()) return ImportValue{v.get<std::string>()};
  if (v.is_null()) return ImportValue{};
  // Integers are bound as their digits, so 42 becomes the text "42". This comes before the float
  // test, so a number integer_text accepts never passes through a double.
  if (auto digits = integer_text(v)) return ImportValue{std::move(*digits)};
  if (v.is_boolean()) return ImportValue{std::int64_t{v.get<bool>() ? 1 : 0}};
  if (v.is_number_float()) return ImportValue{v.get<double>()};
  return std::nullopt;
}

std::optional<ImportRow> import_row(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  static constexpr const char* kMembers[] = {"scope", "entity_type", "token", "real_value"};
  ImportRow row;
  // Pairs with kMembers by position, so both arrays must change together. All four members must be
  // present, though a null one is accepted and bound as an empty ImportValue.
  ImportValue* members[] = {&row.scope, &row.entity_type, &row.token, &row.real_value};
  for (int i = 0; i < 4; ++i) {
    const auto it = element.find(kMembers[i]);
    if (it == element.end()) return std::nullopt;
    std::optional<ImportValue> v = import_value(*it);
    if (!v) return std::nullopt;
    *members[i] = std::move(*v);
  }
  // An absent or falsy date leaves created_at unset and keeps the row; a date with no column form,
  // such as a non-empty array, discards the row.
  if (const auto created = element.find("created_at"); created != element.end() && !is_falsy_json(*created)) {
    row.created_at = import_value(*created);
    if (!row.created_at) return std::nullopt;
  }
  return row;
}

}  // namespace

// Unusable elements are skipped without a report, so the result may be shorter than the list:
// three elements, one lacking its token, give two rows. Duplicates pass through in their original
// order.
std::vector<ImportRow> import_rows(const Json& list) {
  std::vector<ImportRow> rows;
  if (!list.is_array()) return rows;
  rows.reserve(list.size());
  for (const Json& element : list) {
    if (auto row = import_row(element)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<ImportRow> open_mappings(const SecretBytes& master_key, const Json& mappings_ct) {
  if (!mappings_ct.is_string()) throw InternalFailure("backup without mappings");
  const SecretBytes plain = open_blob(master_key, mappings_ct.get_ref<const std::string&>());
  if (!is_valid_utf8(plain.as_text())) throw InternalFailure("mappings are not UTF-8");
  return import_rows(parse_json(plain.as_text()));
}

}  // namespace orv
