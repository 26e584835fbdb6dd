// Every text a user can see, in one place. Answers carry them in the JSON member
// `detail`; start-up failures print them on standard error.
#pragma once

namespace orv::msg {

// Guards.
inline constexpr const char* kPairingRequired = "Eşleştirme gerekli";
inline constexpr const char* kVaultLocked = "Kasa kilitli";

// Vault lifecycle.
inline constexpr const char* kAlreadyConfigured = "Kasa zaten kurulu";
// The minimum of 4 characters is spelled out inside the literal, so a different limit means
// editing this text as well as kNewPasswordTooShort.
inline constexpr const char* kPasswordTooShort = "Kasa şifresi en az 4 karakter olmalı";
inline constexpr const char* kNotConfigured = "Kasa kurulmamış";
// One text covers both the vault password and the recovery code, so the answer does not tell the
// user which of the two was wrong.
inline constexpr const char* kWrongSecret = "Kasa şifresi/kurtarma kodu hatalı";
inline constexpr const char* kWrongCurrentSecret = "Mevcut şifre/kod hatalı";
inline constexpr const char* kNewPasswordTooShort = "Yeni şifre en az 4 karakter olmalı";

// Backup.
inline constexpr const char* kInvalidBackup = "Geçersiz yedek";

// The server's own refusals.
inline constexpr const char* kNotFound = "İstenen adres bulunamadı";
inline constexpr const char* kMethodNotAllowed = "Bu adres bu yöntemle kullanılamaz";
inline constexpr const char* kBadBody = "İstek gövdesi geçerli bir JSON nesnesi olmalı";
inline constexpr const char* kBadRequest = "Geçersiz istek";
// Names the one accepted media type, application/json, so it has to follow any change in what the
// server accepts.
inline constexpr const char* kUnsupportedMediaType =
    "İstek gövdesi application/json türünde gönderilmeli";
inline constexpr const char* kPayloadTooLarge = "İstek gövdesi çok büyük";
// Covers two cases with one text: a body without Content-Length and a body sent with chunked
// transfer.
inline constexpr const char* kLengthRequired =
    "İstek gövdesi Content-Length ile, parçalı aktarım olmadan gönderilmeli";
inline constexpr const char* kEncodedBody = "İstek gövdesi sıkıştırılmadan gönderilmeli";
inline constexpr const char* kForeignHost = "İstek bu ajana ait olmayan bir adrese yapılmış";
inline constexpr const char* kForeignPeer =
    "Bu ajana yalnızca onu çalıştıran kullanıcı hesabındaki programlar bağlanabilir";
inline constexpr const char* kOriginNotAllowed = "Bu kaynağa (origin) izin verilmiyor";
inline constexpr const char* kWrongMemberType = "İstekteki bir alanın türü geçersiz";
inline constexpr const char* kInternalError = "Beklenmeyen bir hata oluştu";

// Start-up failures (one line on standard error, then a non-zero exit).
inline constexpr const char* kBadPort =
    "ORV_AGENT_PORT geçersiz: 1 ile 65535 arasında bir tam sayı olmalı";
// ORV_AGENT_DATA is named here as the way out when no home directory is found; renaming that
// variable means changing this literal too.
inline constexpr const char* kNoHome = "Kullanıcının ev dizini bulunamadı; ORV_AGENT_DATA ayarlayın";
inline constexpr const char* kDataDirFailed = "Veri dizini oluşturulamadı";
// Mode 700 leaves read, write and search permission to the owner alone, which removes the write
// access of other users that the text complains about.
inline constexpr const char* kDataDirOpen =
    "Veri dizinine başka kullanıcılar yazabiliyor; izinlerini yalnızca sahibine açın (chmod 700)";
inline constexpr const char* kDatabaseFailed = "Kasa veritabanı açılamadı";
inline constexpr const char* kRandomFailed = "Güvenli rastgele sayı üreteci kullanılamadı";
// The text gives a port in use only as a possible cause, and it does not contain the port number.
inline constexpr const char* kBindFailed = "127.0.0.1 üzerinde port dinlenemiyor (kullanımda olabilir)";

}  // namespace orv::msg
