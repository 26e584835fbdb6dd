/*
 * Runs LocalVault against a real SQLite file in a temporary directory and checks both what it
 * returns and what it leaves in the file. RawDb opens a connection of its own to the same file,
 * which lets a test read the stored rows directly, prepare a file before the vault opens it, or
 * change rows behind the vault's back as another program would. The tests go from schema and
 * settings through timestamps, token mappings, backup import, query plans and threads to the
 * user's terms. Many build up state step by step, so the expected token numbers depend on the
 * calls made earlier in the same test.
 */
#include "vault/vault.h"

#include "bridge/backup_format.h"
#include "support/platform_support.h"
#include "support/raw_db.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv {

// Forwards to the parts of LocalVault that the tests need beyond its ordinary calls: query plans,
// the clock and its formatting, and the size and limit of the token cache.
struct VaultTestAccess {
  static std::vector<std::pair<std::string, std::string>> plans(LocalVault& v) { return v.lookup_plans(); }
  static std::string timestamp(std::chrono::sys_time<std::chrono::microseconds> t) {
    return LocalVault::timestamp(t);
  }
  static std::size_t known_tokens(LocalVault& v) { return v.known_token_count(); }
  static std::string now() { return LocalVault::now(); }
  static constexpr std::size_t kMaxKnownTokens = LocalVault::kMaxKnownTokens;
};

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

using orv::testing::RawDb;

#if !defined(_WIN32)
// Gives the permission bits without the file type, set-id and sticky bits included. A failed stat
// gives 0, so a missing file does not pass for one with mode 0640.
unsigned mode_bits(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
#endif

// Supplies the paths but opens no vault, because several tests must first put something at path_.
// The members initialise in this order: dir_ is taken from tmp_ and path_ from dir_, so they
// cannot be rearranged. A vault local to a test body is closed before tmp_ is destroyed.
class VaultTest : public ::testing::Test {
 protected:
  // Counts the rows of all users over a separate connection, so it sees only what has been
  // committed.
  std::int64_t row_count() { return std::stoll(RawDb(path_).one("SELECT COUNT(*) FROM mappings")); }

  orv::testing::TempDir tmp_{"orv-vault"};
  fs::path dir_ = tmp_.path();
  fs::path path_ = dir_ / "yerel-kasa.db";
};

// ---- database and settings ----------------------------------------------------------------

TEST_F(VaultTest, NewFileGetsSchemaInOrderWalAndOwnerOnlyBits) {
  LocalVault vault(path_);
  vault.set_meta("x", 1);  // a write, so the -wal file exists while the vault is open

  RawDb raw(path_);
  // Ordering by rowid shows the order of creation. The automatic indexes come from the UNIQUE and
  // primary key rules and sqlite_sequence from AUTOINCREMENT. The integer key of mappings has no
  // index here because it is the rowid itself.
  EXPECT_THAT(raw.rows("SELECT type, name, tbl_name FROM sqlite_master ORDER BY rowid"),
              ElementsAre("table|mappings|mappings", "index|sqlite_autoindex_mappings_1|mappings",
                          "index|sqlite_autoindex_mappings_2|mappings", "table|sqlite_sequence|sqlite_sequence",
                          "index|idx_map_lookup|mappings", "index|idx_map_token|mappings",
                          "table|vault_meta|vault_meta", "index|sqlite_autoindex_vault_meta_1|vault_meta",
                          "table|user_terms|user_terms", "index|sqlite_autoindex_user_terms_1|user_terms"));
  // name|declared type|not null|primary key position
  EXPECT_THAT(raw.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('mappings')"),
              ElementsAre("id|INTEGER|0|1", "user_id|TEXT|1|0", "scope|TEXT|1|0", "entity_type|TEXT|1|0",
                          "token|TEXT|1|0", "real_value|TEXT|1|0", "created_at|TEXT|1|0"));
  // The primary key k shows 0 for "not null" because SQLite does not imply NOT NULL for a text
  // primary key.
  EXPECT_THAT(raw.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('vault_meta')"),
              ElementsAre("k|TEXT|0|1", "v|TEXT|1|0"));
  EXPECT_THAT(raw.one("SELECT sql FROM sqlite_master WHERE name = 'mappings'"), HasSubstr("AUTOINCREMENT"));
  // Column order matters as much as the columns: an index serves equality on a leading run of
  // them. A lookup by user and token with no scope needs idx_map_token, since in idx_map_lookup
  // the scope stands in between.
  const std::map<std::string, std::vector<std::string>> index_columns = {
      {"sqlite_autoindex_mappings_1", {"user_id", "scope", "entity_type", "real_value"}},
      {"sqlite_autoindex_mappings_2", {"user_id", "scope", "token"}},
      {"idx_map_lookup", {"user_id", "scope", "token"}},
      {"idx_map_token", {"user_id", "token"}},
  };
  for (const auto& [index, columns] : index_columns) {
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno"), columns) << index;
  }
  // The two automatic indexes are the uniqueness rules; the named ones are plain indexes.
  EXPECT_THAT(raw.rows("SELECT name, \"unique\", origin FROM pragma_index_list('mappings') ORDER BY name"),
              ElementsAre("idx_map_lookup|0|c", "idx_map_token|0|c", "sqlite_autoindex_mappings_1|1|u",
                          "sqlite_autoindex_mappings_2|1|u"));
  // WAL mode is recorded in the database file, so this separate connection reports it too.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");

  EXPECT_TRUE(orv::testing::owner_only(path_));
  // The side files get the database's rights; they hold recent mapping values.
  ASSERT_TRUE(fs::exists(path_.string() + "-wal"));
  EXPECT_TRUE(orv::testing::owner_only(path_.string() + "-wal"));
  EXPECT_TRUE(orv::testing::owner_only(path_.string() + "-shm"));
}

TEST_F(VaultTest, ExistingFileKeepsRowsAndBitsAndGetsOnlyMissingObjects) {
  // Only one of the three tables exists beforehand, already holding a setting. The vault has to
  // add the rest around it without replacing the table or its row.
  RawDb(path_).exec(
      "CREATE TABLE vault_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
      "INSERT INTO vault_meta VALUES ('slots', '{}');");
#if !defined(_WIN32)
  // Group read is a right that a new vault file would not have, so a vault that tightened an
  // existing file would be noticed below.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
#endif

  {
    LocalVault vault(path_);
    // An empty object under "slots" already counts as configured; only an absent or null value
    // does not.
    EXPECT_TRUE(vault.is_configured());
    EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "Ayşe"), "[KISI_1]");
  }
  {
    LocalVault again(path_);  // second open, after the first is gone
    EXPECT_EQ(again.get_or_create_token("u", "s", "KISI", "Ayşe"), "[KISI_1]");
    // The number follows on from the row written by the earlier vault, so numbering comes from the
    // file and does not restart with each open.
    EXPECT_EQ(again.get_or_create_token("u", "s", "KISI", "Mehmet"), "[KISI_2]");
  }
#if defined(_WIN32)
  EXPECT_FALSE(orv::testing::owner_only(path_));  // still the folder's inherited rights
#else
  EXPECT_EQ(mode_bits(path_), 0640u);
#endif
  RawDb raw(path_);
  // Grouping by name gives a count of 1 for each object, which shows that opening the file twice
  // created nothing a second time.
  EXPECT_THAT(raw.rows("SELECT name, COUNT(*) FROM sqlite_master GROUP BY name ORDER BY name"),
              ElementsAre("idx_map_lookup|1", "idx_map_token|1", "mappings|1", "sqlite_autoindex_mappings_1|1",
                          "sqlite_autoindex_mappings_2|1", "sqlite_autoindex_user_terms_1|1",
                          "sqlite_autoindex_vault_meta_1|1", "sqlite_sequence|1", "user_terms|1", "vault_meta|1"));
  EXPECT_EQ(raw.one("SELECT v FROM vault_meta WHERE k = 'slots'"), "{}");
}

TEST_F(VaultTest, ConstructorRefusesWhatItCannotUse) {
  EXPECT_THROW(LocalVault(dir_ / "missing" / "yerel-kasa.db"), VaultError);
  // The failed open must not leave the missing folder behind as a side effect.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // The temporary stream is flushed and closed at the end of this statement, before the vault
  // opens the file. The text must not be empty, because SQLite takes a file of zero length for a
  // new database.
  std::ofstream(path_) << "bu bir veritabanı değil, yalnızca düz metin; " << std::string(600, 'x');
  // Braces are needed here: LocalVault(path_) as a statement of its own would declare a variable
  // named path_ instead of opening the file.
  EXPECT_THROW(LocalVault{path_}, VaultError);

  fs::create_directory(dir_ / "a-directory.db");
  EXPECT_THROW(LocalVault(dir_ / "a-directory.db"), VaultError);
}

// An index that already has the expected name is neither rebuilt nor rejected, even if it covers
// another column. Lookups stay correct because a plain index affects only speed; the uniqueness
// rules sit in the table itself.
TEST_F(VaultTest, ForeignIndexUnderOurNameIsUsedAsItIs) {
  {
    // The inner block closes this connection before the vault opens the file.
    RawDb raw(path_);
    raw.exec(
        "CREATE TABLE mappings (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL,"
        " scope TEXT NOT NULL, entity_type TEXT NOT NULL, token TEXT NOT NULL, real_value TEXT NOT NULL,"
        " created_at TEXT NOT NULL, UNIQUE (user_id, scope, entity_type, real_value),"
        " UNIQUE (user_id, scope, token));"
        "CREATE INDEX idx_map_lookup ON mappings (created_at);");
  }
  LocalVault vault(path_);
  const auto token = vault.get_or_create_token("u", "s", "TCKN", "10000000146");
  EXPECT_EQ(vault.get_real_value("u", "s", token), "10000000146");
  EXPECT_EQ(RawDb(path_).one("SELECT name FROM pragma_index_info('idx_map_lookup')"), "created_at");
}

// Fixes the stored text byte for byte, then reads it back. A change of spacing, escaping or key
// order would still be valid JSON but would fail here.
TEST_F(VaultTest, SettingsAreStoredInTheOneLineAsciiForm) {
  LocalVault vault(path_);
  Json value = Json::object();
  value["password"] = {{"salt", "q/w+e="}, {"iters", 600000}, {"ok", true}, {"none", nullptr}};
  value["recovery"] = Json::array({false, -7, "İstanbul şçğüöı ĞÜŞÖÇ"});
  value["ctl"] = std::string("\"\\\b\f\n\r\t\x01\x1f\x7f", 10);
  value["astral 😀"] = "x😀y";
  vault.set_meta("slots", value);

  const std::string stored = RawDb(path_).one("SELECT v FROM vault_meta WHERE k = 'slots'");
  EXPECT_EQ(stored,
            R"({"password": {"salt": "q/w+e=", "iters": 600000, "ok": true, "none": null}, )"
            R"("recovery": [false, -7, "\u0130stanbul \u015f\u00e7\u011f\u00fc\u00f6\u0131 \u011e\u00dc\u015e\u00d6\u00c7"], )"
            R"("ctl": "\"\\\b\f\n\r\t\u0001\u001f\u007f", )"
            R"("astral \ud83d\ude00": "x\ud83d\ude00y"})");
  const auto back = vault.get_meta("slots");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
  EXPECT_EQ(back->begin().key(), "password");  // insertion order survives the round trip

  vault.set_meta("fingerprint", "0123456789abcdef0123456789abcdef");
  // A string is stored as JSON text with its quotes: 32 characters and 2 quotes make 34.
  EXPECT_EQ(RawDb(path_).one("SELECT length(v) FROM vault_meta WHERE k = 'fingerprint'"), "34");
}

TEST_F(VaultTest, NullReadsAsAbsentAndUpsertKeepsOneRow) {
  LocalVault vault(path_);
  EXPECT_FALSE(vault.get_meta("fingerprint").has_value());
  EXPECT_FALSE(vault.is_configured());

  // Setting null does not delete the row. It stores the JSON text null, which get_meta then
  // reports just like a missing key.
  vault.set_meta("fingerprint", nullptr);
  EXPECT_FALSE(vault.get_meta("fingerprint").has_value());
  EXPECT_EQ(RawDb(path_).one("SELECT v FROM vault_meta WHERE k = 'fingerprint'"), "null");

  vault.set_meta("slots", nullptr);
  EXPECT_FALSE(vault.is_configured());
  vault.set_meta("slots", Json::object());
  EXPECT_TRUE(vault.is_configured());
  vault.set_meta("slots", {{"password", 1}});
  // Three writes to the same key leave a single row with the last value, so a write replaces the
  // earlier one instead of adding to it.
  EXPECT_EQ(RawDb(path_).rows("SELECT v FROM vault_meta WHERE k = 'slots'"),
            std::vector<std::string>{R"({"password": 1})"});
  EXPECT_EQ(vault.get_meta("slots"), Json({{"password", 1}}));
}

TEST_F(VaultTest, InvalidStoredSettingThrows) {
  LocalVault vault(path_);
  // Text cut off in mid-object is written past the vault, which would not produce it itself.
  RawDb(path_).exec("INSERT INTO vault_meta VALUES ('slots', '{\"password\": ')");
  EXPECT_THROW(vault.get_meta("slots"), VaultError);
  // Damaged settings must not read as "not configured"; a caller could otherwise take the vault
  // for a new one.
  EXPECT_THROW(vault.is_configured(), VaultError);
  // A value with no JSON text is refused before anything is written.
  EXPECT_THROW(vault.set_meta("bad", std::string("\xff")), VaultError);
  // Counted in the table because get_meta could not tell the cases apart: a stored null also reads
  // as absent. The byte FF occurs nowhere in valid UTF-8, so the string has no JSON form.
  EXPECT_EQ(RawDb(path_).one("SELECT COUNT(*) FROM vault_meta WHERE k = 'bad'"), "0");
}

// ---- timestamps ----------------------------------------------------------------------------

TEST(VaultTimestamp, MicrosecondsAreLeftOutOnlyWhenZero) {
  using namespace std::chrono;
  // A leap day, so the calendar conversion is tested along with the padding.
  const sys_days day = year{2024} / February / 29;
  // The fraction is padded to six digits: 42 microseconds become .000042, not .42.
  EXPECT_EQ(VaultTestAccess::timestamp(day + hours{7} + minutes{5} + seconds{9} + microseconds{42}),
            "2024-02-29T07:05:09.000042+00:00");
  EXPECT_EQ(VaultTestAccess::timestamp(day + hours{23} + minutes{59} + seconds{59}), "2024-02-29T23:59:59+00:00");
  EXPECT_EQ(VaultTestAccess::timestamp(sys_days{year{1999} / January / 1} + microseconds{999999}),
            "1999-01-01T00:00:00.999999+00:00");
  // The fraction is optional in the pattern because now() may fall exactly on a whole second.
  EXPECT_TRUE(std::regex_match(VaultTestAccess::now(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
}

// ---- token mappings --------------------------------------------------------------------------

TEST_F(VaultTest, TokensAreNumberedPerUserScopeAndTypeOnTrimmedExactValues) {
  LocalVault vault(path_);
  struct Case {
    const char* user;
    const char* scope;
    const char* type;
    std::string value;
    const char* token;
  };
  // The rows run in order on one vault and each expected number depends on those above.
  // "[KISI_4]", for example, follows from three different KISI values recorded before it in the
  // same scope.
  const Case cases[] = {
      {"u1", "clients", "TCKN", "10000000146", "[TCKN_1]"},
      {"u1", "clients", "TCKN", "20000000046", "[TCKN_2]"},
      {"u1", "clients", "TCKN", "  10000000146\n", "[TCKN_1]"},                  // trimmed: known
      {"u1", "clients", "TCKN", "\u00a0\u300010000000146\u2029\x1c", "[TCKN_1]"},  // other white space
      {"u1", "other", "TCKN", "10000000146", "[TCKN_1]"},                          // scope: own numbering
      {"u2", "clients", "TCKN", "10000000146", "[TCKN_1]"},                        // user: own numbering
      {"u1", "clients", "EPOSTA", "10000000146", "[EPOSTA_1]"},                    // type: own token
      {"u1", "clients", "KISI", "Ayşe Yılmaz", "[KISI_1]"},
      {"u1", "clients", "KISI", "ayşe yılmaz", "[KISI_2]"},     // case matters
      {"u1", "clients", "KISI", "Ayşe  Yılmaz", "[KISI_3]"},    // inner space kept
      {"u1", "clients", "KISI", " \t\u3000 ", "[KISI_4]"},       // only white space: empty value
      {"u1", "clients", "KISI", "", "[KISI_4]"},
      {"u1", "clients", "kisi", "Ayşe Yılmaz", "[kisi_1]"},     // type used as written
      {"u1", "clients", "ÖZEL_ALAN", "x", "[ÖZEL_ALAN_1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault.get_or_create_token(c.user, c.scope, c.type, c.value), c.token)
        << c.user << "/" << c.scope << "/" << c.type << "/" << c.value;
  }
  // Fourteen calls leave eleven rows: the two padded forms of the first number and the second
  // empty value found existing ones.
  EXPECT_EQ(row_count(), 11);
  // quote() tells empty text from NULL: it gives '' for the first and the word NULL for the
  // second.
  EXPECT_EQ(RawDb(path_).one("SELECT quote(real_value) FROM mappings WHERE token = '[KISI_4]'"), "''");
  EXPECT_EQ(RawDb(path_).one("SELECT real_value FROM mappings WHERE user_id = 'u1' AND scope = 'clients'"
                             " AND token = '[TCKN_1]'"),
            "10000000146");
}

TEST_F(VaultTest, NumberingSeesRowsWrittenByAnotherConnection) {
  // Had the vault kept its own counter after the first token, it would offer [KISI_2] again for C.
  // B must be found as the other connection stored it, and C must be numbered after it.
  LocalVault vault(path_);
  EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "A"), "[KISI_1]");
  RawDb(path_).exec(
      "INSERT INTO mappings (user_id, scope, entity_type, token, real_value, created_at)"
      " VALUES ('u', 's', 'KISI', '[KISI_2]', 'B', 'x')");
  EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "B"), "[KISI_2]");
  EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "C"), "[KISI_3]");
}

// find_tokens for one user and scope, as (type, value) pairs.
std::vector<std::optional<std::string>> find(LocalVault& vault, const std::string& user, const std::string& scope,
                                             const std::vector<std::pair<std::string, std::string>>& asks) {
  // The answers come back in the order of the asks, one for each, with nullopt where no token is
  // recorded. Repeated asks are passed on as they are.
  std::vector<LocalVault::TokenLookup> lookups;
  for (const auto& [type, value] : asks) lookups.push_back({type, value});
  return vault.find_tokens(user, scope, lookups);
}

TEST_F(VaultTest, FindTokensGivesWhatGetOrCreateTokenHasRecorded) {
  LocalVault vault(path_);
  vault.get_or_create_token("u1", "clients", "TCKN", "10000000146");
  vault.get_or_create_token("u1", "clients", "KISI", "Ayşe");
  vault.get_or_create_token("u1", "clients", "KISI", "");
  vault.get_or_create_token("u1", "other", "KISI", "Can");
  // A restored token need not have the usual bracketed form. This one shows that a lookup returns
  // the stored text and does not build a token from type and number.
  vault.import_mappings("u1", import_rows(Json::array({{{"scope", "clients"}, {"entity_type", "KISI"},
                                            {"token", "<restored>"}, {"real_value", "Veli"}}})));
  // Taken before the lookups, so that the comparison at the end proves that asking for an unknown
  // value does not create a row for it.
  const std::int64_t rows = row_count();
  // Asked twice: the second time every answer comes from the cache.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(find(vault, "u1", "clients",
                   {{"TCKN", "10000000146"},
                    {"TCKN", " \u00a010000000146\n"},  // trimmed like get_or_create_token
                    {"KISI", "Ayşe"},
                    {"KISI", "ayşe"},           // case matters
                    {"EPOSTA", "10000000146"},  // another type
                    {"KISI", "Can"},            // known only in another scope
                    {"KISI", " \t"},            // only white space: the empty value
                    {"KISI", "Veli"},           // a restored token, as stored
                    {"KISI", "Ayşe"}}),
              (std::vector<std::optional<std::string>>{"[TCKN_1]", "[TCKN_1]", "[KISI_1]", std::nullopt,
                                                       std::nullopt, std::nullopt, "[KISI_2]", "<restored>",
                                                       "[KISI_1]"}))
        << "pass " << pass;
    // The same type, value and scope were just answered for u1, so a cache that left out the user
    // would give u1's token here.
    EXPECT_EQ(find(vault, "u2", "clients", {{"TCKN", "10000000146"}}),
              (std::vector<std::optional<std::string>>{std::nullopt}));
  }
  EXPECT_TRUE(vault.find_tokens("u1", "clients", {}).empty());
  EXPECT_EQ(row_count(), rows);  // nothing written
}

// Lookups may be answered from memory, yet the file stays the authority. Each step first fills the
// cache, then changes rows by another route and asks again; an answer kept from before the change
// would differ from the expected one.
TEST_F(VaultTest, KnownTokensNeverOutliveTheirRows) {
  LocalVault vault(path_);
  EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "A"), "[KISI_1]");
  EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "B"), "[KISI_2]");
  EXPECT_EQ(vault.get_or_create_token("w", "s", "KISI", "A"), "[KISI_1]");
  // Asks for A and B in one call, so each check shows a changed value and its neighbour together.
  const auto ab = [&](const std::string& user) { return find(vault, user, "s", {{"KISI", "A"}, {"KISI", "B"}}); };
  using Tokens = std::vector<std::optional<std::string>>;
  ASSERT_EQ(ab("u"), (Tokens{"[KISI_1]", "[KISI_2]"}));  // now cached

  // Another program deletes one row and gives the other value a new token.
  RawDb(path_).exec("DELETE FROM mappings WHERE user_id = 'u' AND real_value = 'A'");
  // The value stays and only its token changes. A cache that merely checked whether the row still
  // exists would go on giving [KISI_2].
  RawDb(path_).exec("UPDATE mappings SET token = '[KISI_9]' WHERE user_id = 'u' AND real_value = 'B'");
  EXPECT_EQ(ab("u"), (Tokens{std::nullopt, "[KISI_9]"}));
  // A change to another user's rows by another program also drops what was cached.
  ASSERT_EQ(ab("w"), (Tokens{"[KISI_1]", std::nullopt}));
  RawDb(path_).exec("UPDATE mappings SET token = '[KISI_5]' WHERE user_id = 'w'");
  EXPECT_EQ(ab("w"), (Tokens{"[KISI_5]", std::nullopt}));

  // Wiping through the vault itself.
  ASSERT_EQ(ab("u"), (Tokens{std::nullopt, "[KISI_9]"}));
  // Only B is left to wipe, as the row for A was deleted above.
  EXPECT_EQ(vault.wipe_user("u"), 1);
  EXPECT_EQ(ab("u"), (Tokens{std::nullopt, std::nullopt}));
  // With no rows left for this user, scope and type, numbering starts at 1 again; neither the old
  // [KISI_2] nor [KISI_9] is remembered.
  EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "B"), "[KISI_1]");
  EXPECT_EQ(ab("u"), (Tokens{std::nullopt, "[KISI_1]"}));

  // A second vault on the same file is another connection too.
  {
    LocalVault other(path_);
    other.wipe_user("u");
  }
  EXPECT_EQ(ab("u"), (Tokens{std::nullopt, std::nullopt}));
}

TEST_F(VaultTest, KnownTokenCacheStaysBounded) {
  LocalVault vault(path_);
  // A thousand more values than the cache may hold, so it cannot keep them all however it chooses.
  const std::size_t n = VaultTestAccess::kMaxKnownTokens + 1000;
  Json rows = Json::array();
  std::vector<std::string> values;
  for (std::size_t i = 0; i < n; ++i) {
    values.push_back("değer " + std::to_string(i));
    rows.push_back({{"scope", "s"}, {"entity_type", "KISI"}, {"token", "[KISI_" + std::to_string(i + 1) + "]"},
                    {"real_value", values.back()}});
  }
  // Importing the rows in one call prepares the file without a get_or_create_token call for each
  // of the many values.
  ASSERT_EQ(vault.import_mappings("u", import_rows(rows)).restored, static_cast<std::int64_t>(n));
  std::vector<LocalVault::TokenLookup> lookups;
  for (const std::string& v : values) lookups.push_back({"KISI", v});
  // The second pass runs with the cache already used. Values that found no room must be read from
  // the file again, and the answers must not differ.
  for (int pass = 0; pass < 2; ++pass) {
    const auto found = vault.find_tokens("u", "s", lookups);
    ASSERT_EQ(found.size(), n);
    // A sample is enough for the values in between. The last one is checked separately because
    // steps of 997 need not land on it.
    for (std::size_t i = 0; i < n; i += 997) EXPECT_EQ(found[i], "[KISI_" + std::to_string(i + 1) + "]") << i;
    EXPECT_EQ(found.back(), "[KISI_" + std::to_string(n) + "]");
    EXPECT_LE(VaultTestAccess::known_tokens(vault), VaultTestAccess::kMaxKnownTokens);
  }
}

TEST_F(VaultTest, RealValueLookupsAreExact) {
  LocalVault vault(path_);
  EXPECT_EQ(vault.get_or_create_token("u1", "clients", "KISI", " Ali Veli "), "[KISI_1]");
  // The value comes back without its outer blanks: it is stored trimmed, and the original spacing
  // is not kept.
  EXPECT_EQ(vault.get_real_value("u1", "clients", "[KISI_1]"), "Ali Veli");
  // Unlike values, tokens are not trimmed on lookup, so a leading blank makes a token unknown,
  // just as a change of case does.
  EXPECT_EQ(vault.get_real_value("u1", "clients", "[kisi_1]"), std::nullopt);
  EXPECT_EQ(vault.get_real_value("u1", "clients", " [KISI_1]"), std::nullopt);
  EXPECT_EQ(vault.get_real_value("u1", "other", "[KISI_1]"), std::nullopt);
  EXPECT_EQ(vault.get_real_value("u2", "clients", "[KISI_1]"), std::nullopt);

  // Across scopes a token has a value only when every scope that holds it agrees.
  EXPECT_EQ(vault.get_or_create_token("u1", "b-scope", "KISI", "Zeynep"), "[KISI_1]");
  EXPECT_EQ(vault.get_or_create_token("u1", "a-scope", "TEL", "05321234567"), "[TEL_1]");
  EXPECT_EQ(vault.get_or_create_token("u1", "c-scope", "TEL", "05321234567"), "[TEL_1]");
  // [KISI_1] stands for Ali Veli in one scope and Zeynep in another, so no value is given rather
  // than one of the two. [TEL_1] has the same value in both of its scopes and is answered.
  EXPECT_EQ(vault.get_real_value_any_scope("u1", "[KISI_1]"), std::nullopt);
  EXPECT_EQ(vault.get_real_value_any_scope("u1", "[TEL_1]"), "05321234567");
  EXPECT_EQ(vault.get_real_value_any_scope("u2", "[KISI_1]"), std::nullopt);
  // The same lookups for a list, in one call.
  const std::vector<std::string> asked = {"[KISI_1]", "[TEL_1]", "[KISI_1]", "[kisi_1]", " [TEL_1]", ""};
  // The single lookups provide the expected list, which ties the two calls together: repeats,
  // unknown tokens and the empty string must each keep their place in the result.
  std::vector<std::optional<std::string>> one_by_one;
  for (const auto& t : asked) one_by_one.push_back(vault.get_real_value_any_scope("u1", t));
  EXPECT_EQ(vault.get_real_values_any_scope("u1", asked), one_by_one);
  EXPECT_EQ(vault.get_real_values_any_scope("u2", asked), std::vector<std::optional<std::string>>(asked.size()));
  // Within one scope, a list in one call.
  EXPECT_EQ(vault.get_real_values("u1", "b-scope", asked),
            (std::vector<std::optional<std::string>>{"Zeynep", std::nullopt, "Zeynep", std::nullopt, std::nullopt,
                                                     std::nullopt}));
}

TEST_F(VaultTest, ListsAndWipeCoverEveryScopeOfOneUser) {
  LocalVault vault(path_);
  vault.get_or_create_token("u1", "s1", "KISI", "A");
  vault.get_or_create_token("u2", "s1", "KISI", "B");
  vault.get_or_create_token("u1", "s2", "TCKN", "C");

  const auto tokens = vault.all_tokens("u1");
  ASSERT_EQ(tokens.size(), 2u);
  // Joining the fields checks them in one comparison. Rows come in the order they were recorded,
  // with the u2 row between them left out.
  EXPECT_EQ(tokens[0].scope + tokens[0].token + tokens[0].value, "s1[KISI_1]A");
  EXPECT_EQ(tokens[1].scope + tokens[1].token + tokens[1].value, "s2[TCKN_1]C");
  const auto rows = vault.export_mappings("u1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].scope + rows[1].entity_type + rows[1].token + rows[1].real_value, "s2TCKN[TCKN_1]C");
  EXPECT_EQ(rows[1].created_at, RawDb(path_).one("SELECT created_at FROM mappings WHERE real_value = 'C'"));

  EXPECT_EQ(vault.wipe_user("nobody"), 0);
  EXPECT_EQ(vault.wipe_user("u1"), 2);
  EXPECT_TRUE(vault.all_tokens("u1").empty());
  EXPECT_EQ(vault.all_tokens("u2").size(), 1u);
  // D takes number 1 because wiping removed the rows that numbering looks at; the token may now
  // mean something other than it did before the wipe.
  EXPECT_EQ(vault.get_or_create_token("u1", "s2", "TCKN", "D"), "[TCKN_1]");
  // Ids of deleted rows are not reused.
  EXPECT_EQ(RawDb(path_).one("SELECT id FROM mappings WHERE real_value = 'D'"), "4");
}

// The tokens of a backup that no longer stand for its values after a merge: a token the
// vault gives another value, and a value the vault already holds under another token
// (that backup token is not restored). Identical rows and new ones are no clash.
TEST_F(VaultTest, ImportListsTheClashingTokensSorted) {
  LocalVault vault(path_);
  EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "Ayşe"), "[KISI_1]");
  EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "Ali"), "[KISI_2]");
  // Against Ayşe=[KISI_1] and Ali=[KISI_2], the first row is identical, the second gives a used
  // token another value, the third gives a known value another token, and the fourth is new. The
  // last repeats a token and value of the second but in scope t, where nothing stands in its way.
  const Json backup = parse_json(R"([
    {"scope": "s", "entity_type": "KISI", "token": "[KISI_2]", "real_value": "Ali"},
    {"scope": "s", "entity_type": "KISI", "token": "[KISI_1]", "real_value": "Veli"},
    {"scope": "s", "entity_type": "KISI", "token": "[KISI_9]", "real_value": "Ayşe"},
    {"scope": "s", "entity_type": "KISI", "token": "[KISI_5]", "real_value": "Can"},
    {"scope": "t", "entity_type": "KISI", "token": "[KISI_1]", "real_value": "Veli"}
  ])");
  const LocalVault::ImportCounts counts = vault.import_mappings("u", import_rows(backup));
  EXPECT_EQ(counts.skipped, 2);
  EXPECT_THAT(counts.clashes, ElementsAre("[KISI_1]", "[KISI_9]"));

  // Many clashes: the first 1,000 in order, the full count in skipped.
  Json many = Json::array();
  // Counting down hands the clashes over in reverse order. If the list were cut before sorting, it
  // would hold the first thousand to arrive and begin with [Z_10501]. Adding 10000 keeps the
  // numbers at five digits, so text order equals numeric order.
  for (int i = 1500; i > 0; --i) {
    // Each a value the vault holds under [KISI_1] already.
    many.push_back({{"scope", "s"}, {"entity_type", "KISI"}, {"token", "[Z_" + std::to_string(10000 + i) + "]"},
                    {"real_value", "Ayşe"}});
  }
  const LocalVault::ImportCounts lots = vault.import_mappings("u", import_rows(many));
  EXPECT_EQ(lots.skipped, 1500);
  ASSERT_EQ(lots.clashes.size(), LocalVault::kMaxListedClashes);
  EXPECT_EQ(lots.clashes.front(), "[Z_10001]");
  EXPECT_EQ(lots.clashes.back(), "[Z_11000]");
  EXPECT_TRUE(std::is_sorted(lots.clashes.begin(), lots.clashes.end()));
}

TEST_F(VaultTest, ImportCountsRowsWhoseInsertRan) {
  LocalVault vault(path_);
  // Rows fall into three groups: stored, counted but not stored, and not counted at all. The last
  // group is the string, the row with no token member, and the rows with an array or object as a
  // member.
  const Json rows = parse_json(R"([
    {"scope": "s", "entity_type": "KISI", "token": "[KISI_1]", "real_value": "A", "created_at": "2020-01-01T00:00:00+00:00"},
    "not an object",
    {"scope": "s", "entity_type": "KISI", "real_value": "B"},
    {"scope": "s", "entity_type": "KISI", "token": "[KISI_9]", "real_value": null},
    {"scope": "s", "entity_type": "KISI", "token": "[KISI_1]", "real_value": "other value, same token"},
    {"scope": "s", "entity_type": "TCKN", "token": 7, "real_value": 12345678901234567890123},
    {"scope": "s", "entity_type": "X", "token": true, "real_value": 1.5},
    {"scope": "s", "entity_type": "X", "token": "[X_9]", "real_value": ["array"]},
    {"scope": "s", "entity_type": "X", "token": "[X_8]", "real_value": {"k": 1}},
    {"scope": "s", "entity_type": "X", "token": "[X_7]", "real_value": "v", "created_at": [1]},
    {"scope": null, "entity_type": "X", "token": "[X_6]", "real_value": "v"}
  ])");
  // Counted: A, the null value, the clashing token, the numbers, the bool/float row, null scope.
  // Skipped: the clashing token alone (a null member is no clash).
  const LocalVault::ImportCounts first = vault.import_mappings("u", import_rows(rows));
  // Restored says how many rows were tried, not how many were added: 6 are counted here while only
  // 3 reach the table.
  EXPECT_EQ(first.restored, 6);
  EXPECT_EQ(first.skipped, 1);
  // Scalars become text: 7 is stored as "7" and true as "1". The 23-digit number must keep its
  // digits, which neither a 64-bit integer nor a double could hold.
  EXPECT_THAT(RawDb(path_).rows("SELECT scope, entity_type, token, real_value FROM mappings ORDER BY id"),
              ElementsAre("s|KISI|[KISI_1]|A", "s|TCKN|7|12345678901234567890123", "s|X|1|1.5"));
  // The same rows again add nothing and count the same; rows already there as they are
  // (numbers and booleans as stored) are no clash.
  const LocalVault::ImportCounts again = vault.import_mappings("u", import_rows(rows));
  EXPECT_EQ(again.restored, 6);
  EXPECT_EQ(again.skipped, 1);
  EXPECT_EQ(row_count(), 3);
  // Restored tokens answer as stored.
  EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "A"), "[KISI_1]");

  // Anything that is not an array of rows counts as an empty backup and raises no error.
  for (const Json& nothing : {Json(nullptr), Json::array(), Json::object(), Json("rows"), Json(3)}) {
    EXPECT_EQ(vault.import_mappings("u", import_rows(nothing)).restored, 0) << nothing.dump();
  }
  EXPECT_EQ(row_count(), 3);
}

TEST_F(VaultTest, ImportKeepsCreatedAtUnlessItIsEmpty) {
  LocalVault vault(path_);
  Json rows = Json::array();
  // The first four entries carry a usable created_at, odd or not, and keep it as text. The others
  // are absent or empty in some sense and get the time of the import. The name serves as both
  // token and real value, so each row can be found again.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"text", "2021-05-06T07:08:09.123456+00:00"},
      {"odd text", "dün öğleden sonra"},
      {"number", 42},
      {"true", true},
      {"absent", Json()},  // member left out below
      {"null", nullptr},
      {"false", false},
      {"zero", 0},
      {"zero float", 0.0},
      {"empty text", ""},
      {"empty array", Json::array()},
      {"empty object", Json::object()},
  };
  for (const auto& [name, created] : cases) {
    Json row = {{"scope", "s"}, {"entity_type", "T"}, {"token", "[" + name + "]"}, {"real_value", name}};
    if (name != "absent") row["created_at"] = created;
    rows.push_back(row);
  }
  // The times before and after enclose the import, so the substituted timestamp can be checked
  // without knowing it exactly.
  const std::string before = VaultTestAccess::now();
  EXPECT_EQ(vault.import_mappings("u", import_rows(rows)).restored, static_cast<std::int64_t>(cases.size()));
  const std::string after = VaultTestAccess::now();

  std::map<std::string, std::string> stored;
  for (const auto& row : vault.export_mappings("u")) stored[row.real_value] = row.created_at;
  EXPECT_EQ(stored["text"], "2021-05-06T07:08:09.123456+00:00");
  EXPECT_EQ(stored["odd text"], "dün öğleden sonra");
  EXPECT_EQ(stored["number"], "42");
  // True is kept as "1" while false counts as empty, so the two booleans take different paths.
  EXPECT_EQ(stored["true"], "1");
  for (const char* name : {"absent", "null", "false", "zero", "zero float", "empty text", "empty array",
                           "empty object"}) {
    // Same-length timestamps compare in time order, microseconds aside.
    EXPECT_GE(stored[name].substr(0, 19), before.substr(0, 19)) << name;
    // The first 19 characters run to the seconds, as in 2024-02-29T07:05:09. The rest is cut off
    // because the fraction may be missing, which would upset a comparison of the text.
    EXPECT_LE(stored[name].substr(0, 19), after.substr(0, 19)) << name;
    EXPECT_TRUE(std::regex_match(stored[name], std::regex(R"(\d{4}-.*\+00:00)"))) << name;
  }
}

TEST_F(VaultTest, NumberingAfterAMergeTakesTheNumberAfterTheHighestAndNeverFillsAGap) {
  LocalVault vault(path_);
  EXPECT_EQ(vault.get_or_create_token("u", "clients", "KISI", "A"), "[KISI_1]");
  // The vault already holds A as [KISI_1]. The first row reuses that token for B and the second
  // offers A under another token, so both are refused; the other five go in, which makes six rows
  // in all.
  const Json backup = Json::array({
      {{"scope", "clients"}, {"entity_type", "KISI"}, {"token", "[KISI_1]"}, {"real_value", "B"}},
      {{"scope", "clients"}, {"entity_type", "KISI"}, {"token", "[KISI_2]"}, {"real_value", "A"}},
      {{"scope", "clients"}, {"entity_type", "KISI"}, {"token", "[KISI_3]"}, {"real_value", "C"}},
      // A number written with a leading zero, and a token of this form under another type
      // (a row from elsewhere): both are numbers in use.
      {{"scope", "clients"}, {"entity_type", "KISI"}, {"token", "[KISI_05]"}, {"real_value", "E"}},
      {{"scope", "clients"}, {"entity_type", "YER"}, {"token", "[KISI_6]"}, {"real_value", "F"}},
      // Not of the form "[KISI_<digits>]": no number.
      {{"scope", "clients"}, {"entity_type", "KISI"}, {"token", "[KISI_7x]"}, {"real_value", "G"}},
      {{"scope", "clients"}, {"entity_type", "KISI"}, {"token", "[KISI_A_9]"}, {"real_value", "H"}},
  });
  const LocalVault::ImportCounts counts = vault.import_mappings("u", import_rows(backup));
  EXPECT_EQ(counts.restored, 7);
  EXPECT_EQ(counts.skipped, 2);  // [KISI_1] for B and [KISI_2] for A clash
  EXPECT_EQ(row_count(), 6);

  // Numbers 2 and 4 are gaps: they may mean other values in texts made elsewhere.
  EXPECT_EQ(vault.get_or_create_token("u", "clients", "KISI", "D"), "[KISI_7]");
  // The highest number in use is 6, held by a row of type YER, so D got 7 and D2 follows with 8.
  // Looking only at rows of type KISI would have stopped at 5.
  EXPECT_EQ(vault.get_or_create_token("u", "clients", "KISI", "D2"), "[KISI_8]");
  // A known value keeps its token however far the numbering has moved on.
  EXPECT_EQ(vault.get_or_create_token("u", "clients", "KISI", "C"), "[KISI_3]");
  // Other scopes and types number on their own; so does a fresh vault on the file.
  EXPECT_EQ(vault.get_or_create_token("u", "other", "KISI", "D"), "[KISI_1]");
  EXPECT_EQ(vault.get_or_create_token("u", "clients", "TEL", "05321234567"), "[TEL_1]");
  // Opened while the first vault is still open. It finds 8 as the highest number in the file and
  // goes on with 9.
  LocalVault reopened(path_);
  EXPECT_EQ(reopened.get_or_create_token("u", "clients", "KISI", "D3"), "[KISI_9]");

  // Numbers beyond 64 bits carry on in decimal.
  vault.import_mappings("u", import_rows(Json::array({{{"scope", "big"}, {"entity_type", "T"},
                                           {"token", "[T_99999999999999999999]"}, {"real_value", "x"}}})));
  // Twenty nines exceed the largest unsigned 64-bit number, 18446744073709551615. Adding one also
  // lengthens the number by a digit, so the carry must run through the whole text.
  EXPECT_EQ(vault.get_or_create_token("u", "big", "T", "y"), "[T_100000000000000000000]");
}

TEST_F(VaultTest, OneCallRecordsItsNewValuesInOneTransaction) {
  LocalVault vault(path_);
  using Req = LocalVault::TokenRequest;
  EXPECT_EQ(vault.get_or_create_token("u", "s", "KISI", "Önceki"), "[KISI_1]");
  // Known and new values, scopes and types mixed, a repeat, and a value trimmed to a known one.
  const std::vector<Req> asks = {{"s", "KISI", "A"},  {"s", "TCKN", "10000000146"}, {"s", "KISI", " Önceki "},
                                 {"t", "KISI", "A"},  {"s", "KISI", "B"},           {"s", "KISI", "A"}};
  EXPECT_EQ(vault.get_or_create_tokens("u", asks),
            (std::vector<std::string>{"[KISI_2]", "[TCKN_1]", "[KISI_1]", "[KISI_1]", "[KISI_3]", "[KISI_2]"}));
  // One row from before and four new ones; the repeat and the trimmed known value add none.
  EXPECT_EQ(row_count(), 5);
  EXPECT_TRUE(vault.get_or_create_tokens("u", {}).empty());

  // A value whose insert fails alone (the statement is undone, the transaction goes on):
  // the values before it are committed, the failure is thrown, nothing after it is made.
  RawDb(path_).exec(
      "CREATE TRIGGER refuse_one BEFORE INSERT ON mappings WHEN NEW.real_value = 'bozuk'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // RAISE(ABORT) undoes just the failing insert and leaves the transaction open. C and D can
  // therefore still be committed, while the caller gets the exception and no list of tokens.
  EXPECT_THROW(vault.get_or_create_tokens("u", std::vector<Req>{{"s", "KISI", "C"}, {"s", "KISI", "D"},
                                                                {"s", "KISI", "bozuk"}, {"s", "KISI", "E"}}),
               VaultError);
  // Ids 1 to 5 belong to the rows above, so this picks out what the failed call left behind. E is
  // missing because the call stopped at the refused value.
  EXPECT_THAT(RawDb(path_).rows("SELECT token || '=' || real_value FROM mappings WHERE id > 5 ORDER BY id"),
              ElementsAre("[KISI_4]=C", "[KISI_5]=D"));

  // A failure that ends the whole transaction takes every new row of the call with it, and
  // the vault then numbers from what the file holds, not from what it had made.
  RawDb(path_).exec(
      "CREATE TRIGGER refuse_all BEFORE INSERT ON mappings WHEN NEW.real_value = 'hepsi'"
      " BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  EXPECT_THROW(vault.get_or_create_tokens("u", std::vector<Req>{{"s", "KISI", "F"}, {"s", "KISI", "hepsi"}}),
               VaultError);
  // F had been inserted before the trigger rolled everything back, so the count stays at the seven
  // rows from before the call.
  EXPECT_EQ(row_count(), 7);
  // F gets 6, the number after D's 5. If the vault still counted the F it lost, it would be given
  // 7 or be reported under a token that no row holds.
  EXPECT_EQ(vault.get_or_create_tokens("u", std::vector<Req>{{"s", "KISI", "C"}, {"s", "KISI", "F"}}),
            (std::vector<std::string>{"[KISI_4]", "[KISI_6]"}));
}

// Asks SQLite for the plan of each statement, so a changed query or index that leads to a full
// read fails here and not merely as slowness on a large vault. A name missing from the map gives
// an empty plan, which fails the substring checks.
TEST_F(VaultTest, EveryLookupIsServedByAnIndex) {
  LocalVault vault(path_);
  std::map<std::string, std::string> plans;
  for (auto& [name, plan] : VaultTestAccess::plans(vault)) plans[name] = plan;
  EXPECT_THAT(plans["get_meta"], HasSubstr("USING INDEX sqlite_autoindex_vault_meta_1 (k=?)"));
  EXPECT_THAT(plans["find_token"],
              HasSubstr("USING INDEX sqlite_autoindex_mappings_1 (user_id=? AND scope=? AND entity_type=? AND "
                        "real_value=?)"));
  // Tokens of one type are read as a range on the token text, not by the type column. This is what
  // lets a [KISI_6] stored under another type count as a number in use.
  EXPECT_THAT(plans["type_tokens"], HasSubstr("(user_id=? AND scope=? AND token>? AND token<?)"));
  EXPECT_THAT(plans["find_value"], HasSubstr("USING INDEX idx_map_lookup (user_id=? AND scope=? AND token=?)"));
  EXPECT_THAT(plans["find_value_any"], HasSubstr("USING INDEX idx_map_token (user_id=? AND token=?)"));
  // SQLite reports a temporary B-tree when it has to sort or remove duplicates outside an index;
  // this lookup must manage without one.
  EXPECT_THAT(plans["find_value_any"], ::testing::Not(HasSubstr("TEMP B-TREE")));
  for (const char* name : {"all_tokens", "export_rows", "wipe_user"}) {
    EXPECT_THAT(plans[name], HasSubstr("(user_id=?)")) << name;
  }
  // SCAN in a plan means walking a whole table or index, where SEARCH goes straight to the
  // matching keys.
  for (const auto& [name, plan] : plans) EXPECT_THAT(plan, ::testing::Not(HasSubstr("SCAN"))) << name;
}

// Eight threads ask one vault for the same 120 values, each in its own order, so first requests
// for a value collide. Whichever thread comes first, all must receive the same token, and no
// number may be used twice or lost.
TEST_F(VaultTest, ConcurrentCallersGetOneTokenPerValueAndDistinctNumbers) {
  LocalVault vault(path_);
  constexpr int kThreads = 8;
  constexpr int kValues = 120;
  const char* const types[] = {"KISI", "TCKN"};
  // One inner list per thread, all created before the threads start. Each thread appends only to
  // its own list, so no lock is needed.
  std::vector<std::vector<std::pair<std::string, std::string>>> seen(kThreads);  // (type/value, token)
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the thread
    // runs.
    threads.emplace_back([&, t] {
      std::vector<int> order(kValues);
      for (int i = 0; i < kValues; ++i) order[i] = i;
      // The seed is the thread number, which gives each thread a different order but the same one
      // in each run.
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      for (int i : order) {
        const char* type = types[i % 2];
        const std::string value = "değer " + std::to_string(i);
        try {
          // Padding differs per thread; the trimmed value is what counts.
          seen[t].emplace_back(std::string(type) + "/" + value,
                               vault.get_or_create_token("u", "clients", type, std::string(t % 3, ' ') + value));
        } catch (...) {
          // An exception leaving a thread function would end the whole process, so failures are
          // counted and checked after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::map<std::string, std::string> token_of;
  for (const auto& list : seen) {
    for (const auto& [key, token] : list) {
      // emplace leaves an entry that is already there untouched, so the next line compares this
      // thread's token with the first one seen for the value.
      const auto [it, inserted] = token_of.emplace(key, token);
      EXPECT_EQ(it->second, token) << key;
    }
  }
  ASSERT_EQ(token_of.size(), static_cast<std::size_t>(kValues));
  for (const char* type : types) {
    std::set<std::string> tokens, expected;
    for (const auto& [key, token] : token_of) {
      if (key.rfind(std::string(type) + "/", 0) == 0) tokens.insert(token);
    }
    // Each type has half of the values, so its tokens must be exactly the numbers 1 to 60.
    // Comparing whole sets shows up gaps as well as numbers that are too high.
    for (int n = 1; n <= kValues / 2; ++n) expected.insert("[" + std::string(type) + "_" + std::to_string(n) + "]");
    EXPECT_EQ(tokens, expected) << type;
  }
  EXPECT_EQ(row_count(), kValues);
}

// ---- the user's terms ---------------------------------------------------------------------

TEST_F(VaultTest, TermsAreOnePerFoldedFormAndKindAndSurviveAReopen) {
  {
    LocalVault vault(path_);
    // Terms are compared in a folded form that ignores case, İ included, and the length of inner
    // blanks. The second entry therefore matches the first, and the first wins with its spelling
    // and type.
    const std::vector<TermChange> add = {
        {TermKind::kMask, " Kartal Projesi ", "PROJE"},
        {TermKind::kMask, "KARTAL   projesİ", "OZEL"},  // the same term: nothing changes, not even its type
        {TermKind::kKeep, "Kartal Projesi", ""},         // the other kind is another list
        {TermKind::kKeep, "Yargıtay", ""},
    };
    // Of four entries three are new. Adding the same list again counts none, so the result tells
    // the caller how many terms were really added.
    EXPECT_EQ(vault.add_terms("u", add), 3);
    EXPECT_EQ(vault.add_terms("u", add), 0);
    EXPECT_EQ(vault.add_terms("v", std::vector<TermChange>{{TermKind::kKeep, "Danıştay", ""}}), 1);
  }
  LocalVault vault(path_);
  // Read through a second vault after the first was closed, so these answers come from the file.
  const UserTerms t = vault.list_terms("u");
  ASSERT_EQ(t.mask.size(), 1u);
  EXPECT_EQ(t.mask[0].term, "Kartal Projesi");  // as entered, trimmed
  EXPECT_EQ(t.mask[0].type, "PROJE");
  EXPECT_EQ(t.keep, (std::vector<std::string>{"Kartal Projesi", "Yargıtay"}));
  const std::uint64_t before = vault.terms_generation();
  // Removal matches by the folded form too, so lower case finds the term as entered. The unknown
  // word is passed over without an error and is not counted.
  EXPECT_EQ(vault.remove_terms("u", std::vector<TermChange>{{TermKind::kMask, "kartal projesi", ""},
                                                            {TermKind::kMask, "Yok", ""}}),
            1);
  // A changed generation tells a holder of an earlier list that it is out of date.
  EXPECT_NE(vault.terms_generation(), before);
  EXPECT_TRUE(vault.list_terms("u").mask.empty());
  EXPECT_EQ(vault.list_terms("v").keep, std::vector<std::string>{"Danıştay"});
}

TEST_F(VaultTest, TermsPastTheLimitAddNothingUnlessARestoreFitsThem) {
  LocalVault vault(path_);
  std::vector<std::string> words;
  for (std::size_t i = 0; i <= kMaxTermsPerKind; ++i) words.push_back("terim" + std::to_string(i));
  std::vector<TermChange> changes;
  for (std::size_t i = 0; i < kMaxTermsPerKind; ++i) changes.push_back({TermKind::kKeep, words[i], ""});
  // Fills the keep list exactly to its limit; reaching the limit is allowed, only going past it is
  // refused.
  EXPECT_EQ(vault.add_terms("u", changes), static_cast<std::int64_t>(kMaxTermsPerKind));
  // One term for the full list and one for a list with room, so it shows whether a refusal stops
  // the entire call or just the term that does not fit.
  const std::vector<TermChange> one_more = {{TermKind::kKeep, "yeni", ""}, {TermKind::kMask, "ilk", "OZEL"}};
  EXPECT_THROW(vault.add_terms("u", one_more), TermLimitExceeded);
  EXPECT_TRUE(vault.list_terms("u").mask.empty());  // the whole call added nothing
  // With the last argument true, the full list no longer causes an exception: "yeni" is dropped
  // and "ilk" is added, hence 1. The keep list stays at its limit.
  EXPECT_EQ(vault.add_terms("u", one_more, true), 1);  // a restore leaves out what does not fit
  EXPECT_EQ(vault.list_terms("u").keep.size(), kMaxTermsPerKind);
}

}  // namespace
}  // namespace orv
