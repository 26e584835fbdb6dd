// The public bodies and legal sources that ORV_KEEP=kamu keeps in clear. Data only: to
// add a name, add it to its list; to add a shape of name, add a rule.
//
// Sources, by list:
// - provinces: the 81 provinces with their plate codes 01-81 (Ministry of the Interior's
//   list of provinces; 5442 sayılı İl İdaresi Kanunu), with the older names still used;
// - court seats: districts with their own courthouse (Adalet Bakanlığı, "Adli yargı ilk
//   derece mahkemeleri" lists), the large ones; a court whose seat is not here is still
//   kept from its number on, and its place is masked like any other;
// - kinds of court and office: 5235 sayılı Kanun (adli yargı ilk derece ve bölge adliye
//   mahkemeleri, Cumhuriyet başsavcılıkları), 2576 sayılı Kanun (idare, vergi, bölge idare
//   mahkemeleri), 7036 sayılı İş Mahkemeleri Kanunu, 4787 sayılı Kanun (aile), 6502
//   sayılı Kanun m. 73 (tüketici), 3402 sayılı Kadastro Kanunu, 5395 sayılı Çocuk Koruma
//   Kanunu, 6769 sayılı Kanun m. 156 (fikrî ve sınai haklar), 5271 sayılı CMK (sulh ceza
//   hâkimliği), 4675 sayılı Kanun (infaz hâkimliği), 2004 sayılı İİK (icra ve iflas
//   daireleri), 1136 sayılı Avukatlık Kanunu (barolar), 1512 sayılı Noterlik Kanunu;
// - high courts: Anayasa m. 146-158 and 160; their chambers and boards from 2797 sayılı
//   Yargıtay Kanunu, 2575 sayılı Danıştay Kanunu, 6216 sayılı Kanun (Anayasa Mahkemesi:
//   Genel Kurul, Bölümler), 6085 sayılı Sayıştay Kanunu, 2247 sayılı Kanun (Uyuşmazlık
//   Mahkemesi: Hukuk ve Ceza Bölümleri);
// - ministries: 1 sayılı Cumhurbaşkanlığı Teşkilatı Hakkında Cumhurbaşkanlığı
//   Kararnamesi, as in force; TBMM: Anayasa m. 75; the data-protection authority and
//   board: 6698 sayılı Kanun m. 19-21;
// - codes: their names in the Official Gazette and the abbreviations of legal writing.
// Written ordinals follow TDK Yazım Kılavuzu ("Sayıların Yazılışı": "on birinci" apart);
// a circumflex may be left out in the text ("Resmi Gazete"), see phrase_grammar.
#include "masking/public_bodies.h"

#include <string_view>
#include <vector>

namespace orv {
namespace {

enum List : std::uint8_t {
  kProvince,
  kSeat,
  kUnit,       // a court or office that stands after its place
  kRegional,   // the regional courts of appeal
  kHighCourt,
  kChamber,    // after a number: "9. Hukuk Dairesi"
  kBoard,      // without a number: "Hukuk Genel Kurulu"
  kOrdinalWord,
  kFixed,      // complete names
  kSayili,     // "6698 sayılı ..."
  kEnactment,  // what follows "N sayılı"
  kListCount,
};

// The codes by name and abbreviation; also what may follow "N sayılı".
constexpr std::string_view kCodes[] = {
    "Türkiye Cumhuriyeti Anayasası", "Anayasa",
    "Türk Borçlar Kanunu", "TBK", "Borçlar Kanunu", "BK",
    "Türk Medeni Kanunu", "TMK", "Medeni Kanun", "MK",
    "Hukuk Muhakemeleri Kanunu", "HMK", "Hukuk Usulü Muhakemeleri Kanunu", "HUMK",
    "Türk Ceza Kanunu", "TCK",
    "Ceza Muhakemesi Kanunu", "CMK", "Ceza Muhakemeleri Usulü Kanunu", "CMUK",
    "İcra ve İflas Kanunu", "İİK",
    "Türk Ticaret Kanunu", "TTK",
    "İş Kanunu", "İş Mahkemeleri Kanunu",
    "Kişisel Verilerin Korunması Kanunu", "KVKK",
    "İdari Yargılama Usulü Kanunu", "İYUK",
    "Vergi Usul Kanunu", "VUK",
    "Tüketicinin Korunması Hakkında Kanun", "TKHK",
    "Avukatlık Kanunu", "Noterlik Kanunu", "Kabahatler Kanunu",
    "Sosyal Sigortalar ve Genel Sağlık Sigortası Kanunu",
    "Kat Mülkiyeti Kanunu", "KMK", "Tapu Kanunu", "Harçlar Kanunu", "Tebligat Kanunu",
    "Fikir ve Sanat Eserleri Kanunu", "FSEK", "Sınai Mülkiyet Kanunu", "SMK",
    "Sermaye Piyasası Kanunu", "Bankacılık Kanunu",
    "Hukuk Uyuşmazlıklarında Arabuluculuk Kanunu", "HUAK",
    "Ceza ve Güvenlik Tedbirlerinin İnfazı Hakkında Kanun",
    "Amme Alacaklarının Tahsil Usulü Hakkında Kanun",
    "Devlet Memurları Kanunu", "Çocuk Koruma Kanunu", "Türk Vatandaşlığı Kanunu",
    "Yabancılar ve Uluslararası Koruma Kanunu",
    "Elektronik Ticaretin Düzenlenmesi Hakkında Kanun",
    "Sendikalar ve Toplu İş Sözleşmesi Kanunu", "Basın Kanunu", "Kamu İhale Kanunu",
    "Avrupa İnsan Hakları Sözleşmesi", "AİHS",
};

std::vector<std::vector<std::string_view>> lists() {
  std::vector<std::vector<std::string_view>> l(kListCount);
  l[kProvince] = {
      "Adana", "Adıyaman", "Afyonkarahisar", "Ağrı", "Amasya", "Ankara", "Antalya", "Artvin",
      "Aydın", "Balıkesir", "Bilecik", "Bingöl", "Bitlis", "Bolu", "Burdur", "Bursa",
      "Çanakkale", "Çankırı", "Çorum", "Denizli", "Diyarbakır", "Edirne", "Elazığ", "Erzincan",
      "Erzurum", "Eskişehir", "Gaziantep", "Giresun", "Gümüşhane", "Hakkâri", "Hatay", "Isparta",
      "Mersin", "İstanbul", "İzmir", "Kars", "Kastamonu", "Kayseri", "Kırklareli", "Kırşehir",
      "Kocaeli", "Konya", "Kütahya", "Malatya", "Manisa", "Kahramanmaraş", "Mardin", "Muğla",
      "Muş", "Nevşehir", "Niğde", "Ordu", "Rize", "Sakarya", "Samsun", "Siirt",
      "Sinop", "Sivas", "Tekirdağ", "Tokat", "Trabzon", "Tunceli", "Şanlıurfa", "Uşak",
      "Van", "Yozgat", "Zonguldak", "Aksaray", "Bayburt", "Karaman", "Kırıkkale", "Batman",
      "Şırnak", "Bartın", "Ardahan", "Iğdır", "Yalova", "Karabük", "Kilis", "Osmaniye",
      "Düzce",
      // older names still in use
      "Afyon", "İçel", "Maraş", "Urfa", "Antep", "Adapazarı", "İzmit",
  };
  l[kSeat] = {
      // İstanbul
      "Anadolu", "Bakırköy", "Küçükçekmece", "Büyükçekmece", "Gaziosmanpaşa", "Kartal",
      "Kadıköy", "Üsküdar", "Beykoz", "Pendik", "Tuzla", "Maltepe", "Ümraniye", "Ataşehir",
      "Şile", "Silivri", "Çatalca", "Eyüpsultan", "Beyoğlu", "Sarıyer", "Şişli",
      "Beşiktaş", "Bağcılar", "Bahçelievler", "Esenyurt", "Avcılar", "Başakşehir",
      "Adalar", "Beylikdüzü", "Çağlayan",
      // Ankara
      "Batı", "Sincan", "Polatlı", "Keçiören", "Çankaya", "Yenimahalle", "Etimesgut", "Mamak",
      "Altındağ", "Gölbaşı", "Beypazarı", "Çubuk", "Elmadağ", "Kahramankazan",
      "Kızılcahamam", "Nallıhan", "Şereflikoçhisar",
      // İzmir
      "Karşıyaka", "Bornova", "Buca", "Torbalı", "Menemen", "Bergama", "Ödemiş", "Çeşme",
      "Urla", "Bayındır", "Dikili", "Foça", "Seferihisar",
      // elsewhere
      "Gebze", "Çorlu", "Çerkezköy", "Lüleburgaz", "Bandırma", "Edremit", "Ayvalık", "İnegöl",
      "Mudanya", "Alanya", "Manavgat", "Serik", "Kumluca", "Fethiye", "Bodrum", "Marmaris",
      "Milas", "Kuşadası", "Nazilli", "Söke", "Didim", "Akhisar", "Salihli", "Turgutlu",
      "Tarsus", "Erdemli", "Silifke", "Anamur", "İskenderun", "Dörtyol", "Antakya",
      "Akşehir", "Beyşehir", "Seydişehir", "Siverek", "Viranşehir", "Kızıltepe", "Nizip",
      "İslahiye", "Elbistan", "Kadirli", "Bafra", "Çarşamba", "Terme", "Ünye", "Fatsa",
      "Akçaabat", "Merzifon", "Turhal", "Erbaa", "Niksar", "Zile", "Kırıkhan", "Ergani",
      "Bismil", "Silvan", "Patnos", "Doğubayazıt", "Cizre", "Silopi", "Nusaybin", "Midyat",
      "Kahta", "Suruç", "Birecik", "Tatvan", "Erciş", "Keşan", "Uzunköprü", "Biga",
      "Gelibolu", "Bozüyük", "Tosya", "Safranbolu", "Devrek", "Çaycuma", "Karadeniz Ereğli",
      "Ereğli", "Sungurlu", "Boyabat", "Gerede", "Akçakoca", "Karasu", "Hendek", "Geyve",
  };
  l[kUnit] = {
      "Asliye Hukuk Mahkemesi", "Asliye Ceza Mahkemesi", "Ağır Ceza Mahkemesi",
      "Sulh Hukuk Mahkemesi", "Sulh Ceza Mahkemesi", "Sulh Ceza Hâkimliği",
      "İş Mahkemesi", "Aile Mahkemesi", "Tüketici Mahkemesi", "Asliye Ticaret Mahkemesi",
      "Kadastro Mahkemesi", "İcra Hukuk Mahkemesi", "İcra Ceza Mahkemesi",
      "Fikrî ve Sınai Haklar Hukuk Mahkemesi", "Fikrî ve Sınai Haklar Ceza Mahkemesi",
      "Çocuk Mahkemesi", "Çocuk Ağır Ceza Mahkemesi", "İnfaz Hâkimliği",
      "İdare Mahkemesi", "Vergi Mahkemesi",
      "Cumhuriyet Başsavcılığı", "Cumhuriyet Savcılığı",
      "İcra Dairesi", "İcra Müdürlüğü", "Genel İcra Dairesi", "İflas Dairesi", "İflas Müdürlüğü",
      "Barosu", "Noterliği", "Tapu Müdürlüğü", "Valiliği", "Kaymakamlığı",
      "Büyükşehir Belediyesi", "Belediyesi",
  };
  l[kRegional] = {"Bölge Adliye Mahkemesi", "Bölge İdare Mahkemesi", "BAM", "BİM"};
  l[kHighCourt] = {"Yargıtay", "Danıştay", "Anayasa Mahkemesi", "AYM", "Sayıştay", "Uyuşmazlık Mahkemesi"};
  l[kChamber] = {
      "Hukuk Dairesi", "Ceza Dairesi", "Daire", "Dairesi", "İdari Dava Dairesi",
      "Vergi Dava Dairesi", "Bölüm", "Bölümü", "HD", "H.D.", "CD", "C.D.",
  };
  l[kBoard] = {
      "Hukuk Genel Kurulu", "Ceza Genel Kurulu", "Genel Kurulu", "Genel Kurul",
      "Büyük Genel Kurulu", "İçtihadı Birleştirme Kurulu", "İçtihadı Birleştirme Büyük Genel Kurulu",
      "İçtihatları Birleştirme Kurulu", "İdari Dava Daireleri Kurulu", "Vergi Dava Daireleri Kurulu",
      "Daireler Kurulu", "Temyiz Kurulu", "Birinci Başkanlar Kurulu", "Başkanlar Kurulu",
      "Hukuk Daireleri Başkanlar Kurulu", "Ceza Daireleri Başkanlar Kurulu",
      "Hukuk Bölümü", "Ceza Bölümü", "Cumhuriyet Başsavcılığı", "Başsavcılığı",
      "Birinci Başkanlığı", "Başkanlığı",
      "HGK", "CGK", "İBK", "İBBGK", "İDDK", "VDDK",
  };
  l[kOrdinalWord] = {
      "Birinci", "İkinci", "Üçüncü", "Dördüncü", "Beşinci", "Altıncı", "Yedinci", "Sekizinci",
      "Dokuzuncu", "Onuncu", "On Birinci", "On İkinci", "On Üçüncü", "On Dördüncü", "On Beşinci",
      "On Altıncı", "On Yedinci", "On Sekizinci", "On Dokuzuncu", "Yirminci", "Yirmi Birinci",
      "Yirmi İkinci", "Yirmi Üçüncü",
      // the joined forms, common although not the written standard
      "Onbirinci", "Onikinci", "Onüçüncü", "Ondördüncü", "Onbeşinci", "Onaltıncı", "Onyedinci",
      "Onsekizinci", "Ondokuzuncu", "Yirmibirinci", "Yirmiikinci", "Yirmiüçüncü",
  };
  l[kFixed] = {
      "Adalet Bakanlığı", "Aile ve Sosyal Hizmetler Bakanlığı", "Çalışma ve Sosyal Güvenlik Bakanlığı",
      "Çevre, Şehircilik ve İklim Değişikliği Bakanlığı", "Dışişleri Bakanlığı",
      "Enerji ve Tabii Kaynaklar Bakanlığı", "Gençlik ve Spor Bakanlığı", "Hazine ve Maliye Bakanlığı",
      "İçişleri Bakanlığı", "Kültür ve Turizm Bakanlığı", "Millî Eğitim Bakanlığı",
      "Millî Savunma Bakanlığı", "Sağlık Bakanlığı", "Sanayi ve Teknoloji Bakanlığı",
      "Tarım ve Orman Bakanlığı", "Ticaret Bakanlığı", "Ulaştırma ve Altyapı Bakanlığı",
      "Cumhurbaşkanlığı", "Türkiye Büyük Millet Meclisi", "Büyük Millet Meclisi", "TBMM",
      "Resmî Gazete",
      "Kişisel Verileri Koruma Kurumu", "Kişisel Verileri Koruma Kurulu", "KVK Kurumu", "KVK Kurulu",
      "Hâkimler ve Savcılar Kurulu", "HSK", "Türkiye Barolar Birliği", "Sosyal Güvenlik Kurumu", "SGK",
      "Yüksek Seçim Kurulu", "Adli Tıp Kurumu", "Kamu Denetçiliği Kurumu", "Rekabet Kurumu",
      "Rekabet Kurulu", "Sermaye Piyasası Kurulu", "Bankacılık Düzenleme ve Denetleme Kurumu", "BDDK",
      "Gelir İdaresi Başkanlığı", "Tapu ve Kadastro Genel Müdürlüğü",
      "Avrupa İnsan Hakları Mahkemesi", "AİHM",
  };
  l[kFixed].insert(l[kFixed].end(), std::begin(kCodes), std::end(kCodes));
  l[kSayili] = {"sayılı", "numaralı"};
  l[kEnactment] = {
      "Kanun", "Kanun Hükmünde Kararname", "KHK", "Cumhurbaşkanlığı Kararnamesi", "Yönetmelik",
      "Tüzük", "Tebliğ",
  };
  l[kEnactment].insert(l[kEnactment].end(), std::begin(kCodes), std::end(kCodes));
  return l;
}

using K = PhraseElement::Kind;
constexpr PhraseElement part(List list) { return {K::kList, list, false}; }
constexpr PhraseElement maybe(List list) { return {K::kList, list, true}; }
constexpr PhraseElement ordinal(bool optional) { return {K::kOrdinal, kOrdinalWord, optional}; }
constexpr PhraseElement kNumber{K::kCardinal, 0, false};

std::vector<PhraseRule> rules() {
  return {
      // İstanbul Anadolu 5. Asliye Hukuk Mahkemesi; Ankara Cumhuriyet Başsavcılığı;
      // İstanbul 12. İcra Dairesi; İzmir Barosu
      {maybe(kProvince), maybe(kSeat), ordinal(true), part(kUnit)},
      // Ankara Bölge Adliye Mahkemesi (23. Hukuk Dairesi); its boards
      {maybe(kProvince), part(kRegional)},
      {maybe(kProvince), part(kRegional), ordinal(false), part(kChamber)},
      {maybe(kProvince), part(kRegional), part(kBoard)},
      // Yargıtay; Yargıtay 9. Hukuk Dairesi; Danıştay Onuncu Daire; Yargıtay HGK
      {part(kHighCourt)},
      {part(kHighCourt), ordinal(true), part(kChamber)},
      {part(kHighCourt), part(kBoard)},
      // ministries, TBMM, Resmî Gazete, the codes
      {part(kFixed)},
      // 6698 sayılı Kanun; 6098 sayılı Türk Borçlar Kanunu
      {kNumber, part(kSayili), part(kEnactment)},
  };
}

}  // namespace

const PhraseGrammar& public_bodies() {
  static const PhraseGrammar grammar(lists(), rules());
  return grammar;
}

}  // namespace orv
