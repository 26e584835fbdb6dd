/*
 * Finds identifying values in a text by running a fixed table of detectors, a chosen subset at a
 * time. Each row pairs a scan function with the type its finds are filed under, and some add a
 * validator or label words. parse_detector_setting turns a comma-separated string into a
 * DetectorSet, whose bits are row indexes, and add_detected runs the rows of such a set in table
 * order and files what passes into a DetectionResult. scan_row runs one row by itself, whatever
 * the set, and returns the bare spans.
 */
#include "masking/detectors.h"

#include "masking/detectors_internal.h"
#include "masking/masking.h"
#include "text/messages.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <string>

// The rows, the ORV_DETECT setting and the run of the rows over a text. The scanners are
// in detectors_runs.cpp (values read from their digits) and detectors_phrases.cpp (values
// told by the words around them).

namespace orv {
namespace {

using pii::Span;
using namespace detectors_internal;  // the scanners the rows name

// --- the original four -----------------------------------------------------------------

template <pii::Pattern P>
void scan_pattern(const ScanText& t, const DetectorRow&, std::vector<Span>& out) {
  // The pattern is a template argument, so each instantiation fits the plain scan pointer of a row
  // and needs nothing from the row itself. Finds are appended to what `out` already holds;
  // emptying it is left to the caller.
  const std::vector<Span> found = pii::find_all(P, t.text());
  out.insert(out.end(), found.begin(), found.end());
}

// --- validators ------------------------------------------------------------------------

bool valid_vkn(std::string_view v) { return vkn_check(v); }
bool valid_iban(std::string_view v) { return iban_check(v); }
bool valid_card(std::string_view v) { return card_check(v); }

// --- the table -------------------------------------------------------------------------

constexpr std::string_view kVknLabels[] = {"vergi kimlik numarası", "vergi kimlik no", "vergi no", "vergi numarası",
                                           "vkn", "v.k.n.", "vergi dairesi", "v.d."};
constexpr std::string_view kFileLabels[] = {"esas no", "karar no", "dosya no", "soruşturma no", "esas numarası",
                                            "e.", "k."};
// The two Turkish lower-case forms: MERSİS becomes "mersis", while MERSIS, with a dotless I,
// becomes "mersıs".
constexpr std::string_view kMersisLabels[] = {"mersis", "mersıs"};
constexpr std::string_view kBirthLabels[] = {"doğum tarihi", "doğum t.", "d.t.", "doğ. tar."};

// A row's position is its bit in DetectorSet and also its turn in add_detected. An empty third
// field means the row is on without being asked for; otherwise it is the name that switches the
// row on. Two rows may share a type: TEL+ files its finds under kTypeTel just as TEL does.
constexpr DetectorRow kRows[] = {
    {"TCKN", kTypeTckn, "", scan_pattern<pii::Pattern::kTckn>, nullptr, {},
     "11 rakam, ilki 1-9, başka bir harf ya da rakama bitişik değil", "TCKN: 10000000146"},
    {"IBAN", kTypeIban, "", scan_pattern<pii::Pattern::kIban>, nullptr, {},
     "TR (büyük ya da küçük) ve bitişik 24 rakam", "TR330006100519786457841326"},
    {"EPOSTA", kTypeEposta, "", scan_pattern<pii::Pattern::kEposta>, nullptr, {},
     "yerel kısım @ alan adı . uzantı", "ali.veli@ornek.com.tr"},
    {"TEL", kTypeTel, "", scan_pattern<pii::Pattern::kTel>, nullptr, {},
     "cep telefonu: +90 ya da 0, 5xx, 3-2-2 rakam, gruplar arasında en çok bir boşluk", "0532 123 45 67"},
    {"TEL+", kTypeTel, "TEL", scan_tel_wide, nullptr, {},
     "sabit hat (alan kodu 2xx/3xx/4xx, parantezli de) ve kısa çizgi ya da noktalı yazılışlar; 444, 0800, 0850, "
     "0900 kalır",
     "(0216) 555 44 33"},
    {"IBAN+", kTypeIban, "IBAN", scan_iban_printed, valid_iban, {},
     "dörtlü gruplarla basılmış IBAN, ISO 7064 mod 97 denetimi tutuyorsa", "TR33 0006 1005 1978 6457 8413 26"},
    {"VKN", "VKN", "VKN", scan_labelled_run<10>, valid_vkn, kVknLabels,
     "vergi no, VKN, V.D. gibi bir etiketten sonra 10 rakam, denetim hanesi doğru", "vergi no 1234567890"},
    {"KART", "KART", "KART", scan_card, valid_card, {},
     "15-16 rakam (bitişik, dörtlü ya da 4-6-5 gruplu), Luhn denetimi ve bilinen kart öneki", "4111 1111 1111 1111"},
    {"PLAKA", "PLAKA", "PLAKA", scan_plate, nullptr, {},
     "il kodu 01-81, plaka harfleri (1-3), verilen biçimlere uyan rakamlar", "34 ABC 123"},
    {"DOSYA", "DOSYA", "DOSYA", scan_file_number, nullptr, kFileLabels,
     "yıl/sıra numarası, ardından dosya türü (E., K., Esas ...) ya da önünde Esas No gibi bir etiket",
     "2023/456 E."},
    {"MERSIS", "MERSIS", "MERSIS", scan_labelled_run<16>, nullptr, kMersisLabels,
     "MERSİS etiketinden sonra 16 rakam", "MERSİS No: 0123456789012345"},
    {"UETS", "UETS", "UETS", scan_uets, nullptr, {}, "kısa çizgiyle birleşmiş beşli üç grup rakam",
     "12345-67890-12345"},
    {"DOGUM", "DOGUM", "DOGUM", scan_birth_date, nullptr, kBirthLabels,
     "doğum tarihi etiketinden sonra ya da \"doğumlu\" sözünden önce bir tarih", "Doğum Tarihi: 01.02.1980"},
    {"ADRES", "ADRES", "ADRES", scan_address, nullptr, {},
     "mahalle (ya da cadde, sokak) adından kapı numarasına, ardından kat, daire, posta kodu ve İlçe/İl",
     "Caferağa Mah. Moda Cad. No: 12/3 Kadıköy/İstanbul"},
};

static_assert(std::size(kRows) <= 32, "DetectorSet holds 32 rows");

constexpr std::string_view kAllDetectors = "hukuk";

// Folds only A-Z, byte by byte, so "tel" equals "TEL", but "İBAN" differs from "IBAN": İ takes two
// bytes in UTF-8 and the sizes already disagree.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// --- table and settings ----------------------------------------------------------------

std::span<const DetectorRow> detector_table() { return kRows; }

// A new set is never empty: it starts with the rows that have no setting name, and nothing here
// clears a bit.
DetectorSet::DetectorSet() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].setting.empty()) rows_.set(i);
  }
}

DetectorSet DetectorSet::all() {
  DetectorSet set;
  for (std::size_t i = 0; i < std::size(kRows); ++i) set.rows_.set(i);
  return set;
}

// The comparison is exact, so callers pass the table's own spelling. A name that no row has as its
// setting changes nothing.
void DetectorSet::add_setting(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].setting == name) rows_.set(i);
  }
}

// True once a row beyond the default ones is on; a set parsed from an empty string gives false.
bool DetectorSet::wide() const { return !(*this == DetectorSet()); }

std::vector<std::string> detector_setting_names() {
  std::vector<std::string> names;
  for (const DetectorRow& row : kRows) {
    // Rows that are on by default are listed by their type, so naming one in the setting is
    // accepted rather than reported as unknown. The search below keeps a name shared by two rows
    // from appearing twice.
    const std::string_view name = row.setting.empty() ? row.type : row.setting;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  names.emplace_back(kAllDetectors);
  return names;
}

// Names can only add to the default rows. One unknown name throws, so no partly filled set is
// returned. For "vkn, ,plaka" the blank middle entry is skipped and two rows are added.
DetectorSet parse_detector_setting(std::string_view value) {
  DetectorSet set;
  const std::vector<std::string> names = detector_setting_names();
  std::size_t start = 0;
  while (start <= value.size()) {
    // With no comma left, find gives npos and min cuts it to the end; start then passes
    // value.size() and the loop stops.
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view entry = trim_view(value.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (ascii_equal_ignoring_case(entry, kAllDetectors)) {
      // Goes on instead of returning, so a misspelled name after this one still throws.
      set = DetectorSet::all();
      continue;
    }
    const auto known = std::find_if(names.begin(), names.end(),
                                    [&](const std::string& n) { return ascii_equal_ignoring_case(entry, n); });
    if (known == names.end() || *known == kAllDetectors) {
      // Control characters in the quoted entry become '?'. The cast to unsigned char keeps the
      // bytes of Turkish letters, which would be negative, and so below 0x20, where char is
      // signed.
      std::string line = msg::kUnknownDetector;
      line += ": \"";
      // The entry as written, but on one line.
      for (const char c : entry) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
      line += "\". Geçerli adlar: ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) line += ", ";
        line += names[i];
      }
      throw DetectorSettingError(line);
    }
    set.add_setting(*known);
  }
  return set;
}

// --- detection -------------------------------------------------------------------------

std::vector<Span> scan_row(const DetectorRow& row, std::string_view text) {
  const ScanText t(text);
  std::vector<Span> spans;
  row.scan(t, row, spans);
  if (row.validate != nullptr) {
    // The validator sees the slice as it stands in the text, including any spaces or dashes inside
    // the span.
    std::erase_if(spans, [&](const Span& m) { return !row.validate(text.substr(m.begin, m.end - m.begin)); });
  }
  return spans;
}

void add_detected(std::string_view text, const DetectorSet& set, DetectionResult& result) {
  // One ScanText serves every row, whereas scan_row builds its own on each call.
  const ScanText t(text);
  std::vector<Span> spans;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (!set.runs(i)) continue;
    const DetectorRow& row = kRows[i];
    // Scanners append, so without this the previous row's spans would be filed again under this
    // row's type.
    spans.clear();
    row.scan(t, row, spans);
    for (const Span& m : spans) {
      const std::string_view value = text.substr(m.begin, m.end - m.begin);
      if (row.validate != nullptr && !row.validate(value)) continue;
      // Repeats are harmless: add trims the value and keeps it once per type, which also merges
      // equal finds of two rows sharing a type.
      result.add(row.type, value);
    }
  }
}

}  // namespace orv
