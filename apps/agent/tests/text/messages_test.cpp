// The texts users see, word for word. Every other test takes them from messages.h, so
// this table is the one place where a changed or mistyped message shows.
#include "text/messages.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orv {
namespace {

// Walks a table that pairs each listed message constant with a second, hand-typed copy of its
// Turkish text, and compares the two by content. The copy is deliberately independent: an edit to
// a listed constant fails here until its row is edited too. Coverage is only what the table holds,
// so a constant without a row goes unchecked. Numbers inside the texts, such as 2 to 200
// characters or 10000 terms, are compared as plain text and are not tied to the limits the program
// enforces.
TEST(Messages, AreWordForWord) {
  // Rows are filled by position, constant first and expected text second, and the array takes its
  // length from them, so a new message needs only a new row. Adjacent literals in a row join with
  // nothing between them: a text broken across lines must carry its own blank, as "adlandırmıyor "
  // does before "(PER/PERSON". The ending of kUnknownKeep, a colon and a blank, is part of the
  // expected text as well.
  const struct {
    // Holds just the pointer, so a constant has to convert to const char* and its text ends at the
    // first zero byte.
    const char* ours;
    // Being a string_view makes the check below compare characters; with const char* on both sides
    // EXPECT_EQ would compare addresses, and equal texts could fail.
    std::string_view text;
  } cases[] = {
      {msg::kNerMissingKinds,
       "Ad tanıma modeli kullanılamaz: etiketleri kişi, kurum ve yer adlarının üçünü birden adlandırmıyor "
       "(PER/PERSON, ORG/ORGANIZATION, LOC/LOCATION)."},
      {msg::kNerFindsNothing,
       "Ad tanıma modeli kullanılamaz: içinde açıkça kişi, kurum ve yer adları geçen deneme metinlerinde hiçbir "
       "ad bulmadı."},
      {msg::kNerNotFinite,
       "Ad tanıma modeli kullanılamaz: deneme metinlerinde geçersiz sayılar (NaN ya da sonsuz) üretti; model "
       "dosyaları bozuk olabilir."},
      {msg::kNerBadCheckTexts, "ORV_NER_CHECK_TEXTS ile verilen deneme metinleri dosyası okunamadı ya da boş."},
      {msg::kNerValueLeft,
       "Ad tanıma zorunlu (ORV_NER_REQUIRED) ama bulunan bir değer maskeli metinde açık kalacaktı; metin "
       "maskelenmedi ve hiçbir şey kaydedilmedi."},
      {msg::kPairingRequired, "Eşleştirme gerekli"},
      {msg::kBadTerm,
       "Terim, baştaki ve sondaki boşluklar atıldıktan sonra 2 ile 200 karakter arasında olmalı ve denetim "
       "karakteri içermemeli"},
      {msg::kTooManyTerms,
       "Bir kullanıcı maskelenecek terimlerden ve açık kalacak terimlerden en çok 10000'er tane tutabilir; "
       "hiçbir terim eklenmedi"},
      {msg::kUnknownKeep, "ORV_KEEP tanınmayan bir değer içeriyor (geçerli değer: kamu): "},
      {msg::kVaultLocked, "Kasa kilitli"},
      {msg::kAlreadyConfigured, "Kasa zaten kurulu"},
      {msg::kPasswordTooShort, "Kasa şifresi en az 4 karakter olmalı"},
      {msg::kNotConfigured, "Kasa kurulmamış"},
      {msg::kWrongSecret, "Kasa şifresi/kurtarma kodu hatalı"},
      {msg::kWrongCurrentSecret, "Mevcut şifre/kod hatalı"},
      {msg::kNewPasswordTooShort, "Yeni şifre en az 4 karakter olmalı"},
      {msg::kInvalidBackup, "Geçersiz yedek"},
      {msg::kNotFound, "İstenen adres bulunamadı"},
      {msg::kUnknownDetector, "ORV_DETECT içinde bilinmeyen algılayıcı adı"},
      {msg::kBadBody, "İstek gövdesi geçerli bir JSON nesnesi olmalı"},
      {msg::kBadRequest, "Geçersiz istek"},
      {msg::kUnsupportedMediaType, "İstek gövdesi application/json türünde gönderilmeli"},
      {msg::kPayloadTooLarge, "İstek gövdesi çok büyük"},
      {msg::kBodiesBusy, "Ajan şu anda başka büyük istekleri işliyor; birkaç saniye sonra yeniden deneyin"},
      {msg::kForeignHost, "İstek bu ajana ait olmayan bir adrese yapılmış"},
      {msg::kOriginNotAllowed, "Bu kaynağa (origin) izin verilmiyor"},
      {msg::kWrongMemberType, "İstekteki bir alanın türü geçersiz"},
      {msg::kBadFieldType,
       "Alan türü 2 ile 32 karakter arasında olmalı: büyük harf (A–Z, Ç, Ğ, İ, Ö, Ş, Ü), rakam ve alt çizgi; "
       "harfle başlamalı ve kişisel veri içermemeli"},
      {msg::kBadContentLength, "Content-Length geçersiz: işaretsiz tek bir sayı olmalı"},
      {msg::kInternalError, "Beklenmeyen bir hata oluştu"},
      {msg::kVaultDiskFull,
       "Kasa veritabanına yazılamadı: disk dolu. Diskte yer açıp yeniden deneyin; kaydedilmiş hiçbir eşleme "
       "kaybolmadı."},
      {msg::kCryptoUnavailable,
       "Şifreleme kitaplığı (libcrypto) bu bilgisayarda yüklenemedi ya da bozuk; kasa açılamıyor ve "
       "yedeklenemiyor. Ajanın kurulumunu onarın."},
      {msg::kMethodNotAllowed, "Bu adres bu yöntemle kullanılamaz"},
      {msg::kLengthRequired, "İstek gövdesi Content-Length ile, parçalı aktarım olmadan gönderilmeli"},
      {msg::kEncodedBody, "İstek gövdesi sıkıştırılmadan gönderilmeli"},
      {msg::kBadPort, "ORV_AGENT_PORT geçersiz: 1 ile 65535 arasında bir tam sayı olmalı"},
      {msg::kNoHome, "Kullanıcının ev dizini bulunamadı; ORV_AGENT_DATA ayarlayın"},
      {msg::kDataDirFailed, "Veri dizini oluşturulamadı"},
      {msg::kDataDirOpen, "Veri dizinine başka kullanıcılar yazabiliyor; izinlerini yalnızca sahibine açın (chmod 700)"},
      {msg::kDataDirForeign,
       "Veri dizini başka bir kullanıcıya ait; kendi hesabınıza ait bir dizin kullanın (ORV_AGENT_DATA)"},
      {msg::kDatabaseFailed, "Kasa veritabanı açılamadı"},
      {msg::kRandomFailed, "Güvenli rastgele sayı üreteci kullanılamadı"},
      {msg::kBindFailed, "127.0.0.1 üzerinde port dinlenemiyor (kullanımda olabilir)"},
      {msg::kNerNoCurl,
       "Ad tanıma modeli indirilemedi: indirme kitaplığı (libcurl) bu bilgisayarda yüklenemedi. Ajanın "
       "kurulumunu onarın ya da modeli elle kurun."},
  };
  // The comparison is byte by byte with no case folding or Unicode normalisation, so "ı" typed as
  // "i" or a doubled blank fails. EXPECT_EQ, unlike ASSERT_EQ, lets the loop go on after a
  // mismatch, so one run reports every differing row.
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.text);
}

}  // namespace
}  // namespace orv
