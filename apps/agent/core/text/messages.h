// Every text a user can see, in one place. Answers carry them in the JSON member
// `detail`; start-up failures print them on standard error.
#pragma once

namespace orv::msg {

// Guards.
inline constexpr const char* kPairingRequired = "Eşleştirme gerekli";
inline constexpr const char* kVaultLocked = "Kasa kilitli";

// Vault lifecycle.
inline constexpr const char* kAlreadyConfigured = "Kasa zaten kurulu";
// The minimum of 4 is typed into this text and into kNewPasswordTooShort, so a changed limit has
// to reach both.
inline constexpr const char* kPasswordTooShort = "Kasa şifresi en az 4 karakter olmalı";
inline constexpr const char* kNotConfigured = "Kasa kurulmamış";
// Names the password and the recovery code together, so the answer does not tell which of the two
// was tried.
inline constexpr const char* kWrongSecret = "Kasa şifresi/kurtarma kodu hatalı";
inline constexpr const char* kWrongCurrentSecret = "Mevcut şifre/kod hatalı";
inline constexpr const char* kNewPasswordTooShort = "Yeni şifre en az 4 karakter olmalı";

// Backup.
inline constexpr const char* kInvalidBackup = "Geçersiz yedek";

// The server's own refusals.
inline constexpr const char* kNotFound = "İstenen adres bulunamadı";
inline constexpr const char* kMethodNotAllowed = "Bu adres bu yöntemle kullanılamaz";
// Asks for a JSON object, not just valid JSON: a body such as [1] is well-formed and still does
// not fit.
inline constexpr const char* kBadBody = "İstek gövdesi geçerli bir JSON nesnesi olmalı";
inline constexpr const char* kBadRequest = "Geçersiz istek";
inline constexpr const char* kUnsupportedMediaType =
    "İstek gövdesi application/json türünde gönderilmeli";
// Describes a passing state, so it asks for a retry after a few seconds; kPayloadTooLarge is about
// the body itself, which a retry would not change.
inline constexpr const char* kBodiesBusy =
    "Ajan şu anda başka büyük istekleri işliyor; birkaç saniye sonra yeniden deneyin";
inline constexpr const char* kPayloadTooLarge = "İstek gövdesi çok büyük";
inline constexpr const char* kLengthRequired =
    "İstek gövdesi Content-Length ile, parçalı aktarım olmadan gönderilmeli";
inline constexpr const char* kEncodedBody = "İstek gövdesi sıkıştırılmadan gönderilmeli";
// About the address the request was made to; kForeignPeer is about the user account of the
// connecting program, and kOriginNotAllowed about the web origin.
inline constexpr const char* kForeignHost = "İstek bu ajana ait olmayan bir adrese yapılmış";
inline constexpr const char* kForeignPeer =
    "Bu ajana yalnızca onu çalıştıran kullanıcı hesabındaki programlar bağlanabilir";
inline constexpr const char* kOriginNotAllowed = "Bu kaynağa (origin) izin verilmiyor";
// Followed by the entry in quotes and the valid names.
inline constexpr const char* kUnknownDetector = "ORV_DETECT içinde bilinmeyen algılayıcı adı";
inline constexpr const char* kWrongMemberType = "İstekteki bir alanın türü geçersiz";
// Adjacent literals join with nothing between them, so the space before a closing quote has to
// stay wherever a text is split over lines. By this rule KURUM_2 fits, while 2_KURUM does not,
// because it starts with a digit.
inline constexpr const char* kBadFieldType =
    "Alan türü 2 ile 32 karakter arasında olmalı: büyük harf (A–Z, Ç, Ğ, İ, Ö, Ş, Ü), rakam ve alt çizgi; "
    "harfle başlamalı ve kişisel veri içermemeli";
// The length counts after trimming: " a " is one character and falls short of 2.
inline constexpr const char* kBadTerm =
    "Terim, baştaki ve sondaki boşluklar atıldıktan sonra 2 ile 200 karakter arasında olmalı ve denetim "
    "karakteri içermemeli";
// The Turkish suffix in "10000'er" makes the limit apply to each of the two lists, not to their
// sum. The last clause promises that a refused request adds none of its terms, so the text fits
// only where nothing was stored.
inline constexpr const char* kTooManyTerms =
    "Bir kullanıcı maskelenecek terimlerden ve açık kalacak terimlerden en çok 10000'er tane tutabilir; "
    "hiçbir terim eklenmedi";
// A single unsigned number rules out forms such as "-1", "+5" and "5, 5".
inline constexpr const char* kBadContentLength =
    "Content-Length geçersiz: işaretsiz tek bir sayı olmalı";
inline constexpr const char* kInternalError = "Beklenmeyen bir hata oluştu";

// Failures of the machine rather than of the request: the reason and what to do.
inline constexpr const char* kVaultDiskFull =
    "Kasa veritabanına yazılamadı: disk dolu. Diskte yer açıp yeniden deneyin; kaydedilmiş hiçbir eşleme "
    "kaybolmadı.";
inline constexpr const char* kCryptoUnavailable =
    "Şifreleme kitaplığı (libcrypto) bu bilgisayarda yüklenemedi ya da bozuk; kasa açılamıyor ve "
    "yedeklenemiyor. Ajanın kurulumunu onarın.";

// The recognizer's state, as GET /ner/status tells it.
inline constexpr const char* kNerIdle =
    "Ad tanıma modeli henüz hazırlanmadı: ilk maskeleme isteğinde ya da POST /ner/prepare ile "
    "indirilip yüklenecek.";
// Says that masking requests wait; kNerWaitFetching is the wording for a request that is refused
// during the same download.
inline constexpr const char* kNerFetching =
    "Ad tanıma modeli indiriliyor (yalnızca ilk kullanımda). Bitene kadar maskeleme istekleri bekler.";
inline constexpr const char* kNerLoading = "Ad tanıma modeli yükleniyor; maskeleme istekleri kısa bir süre bekler.";
inline constexpr const char* kNerReady = "Ad tanıma modeli hazır: kişi, kurum ve yer adları da maskeleniyor.";
// The list of what is still masked (TCKN, IBAN, e-mail, phone) also stands in
// kNerFailedRetrySuffix and kNerFailedFinalSuffix; keep the three in step when a kind is added.
inline constexpr const char* kNerOff =
    "Ad tanıma kapalı (NER_MODEL_PATH boş): yalnızca TCKN, IBAN, e-posta ve telefon numaraları maskeleniyor.";
// A failure: the reason, then what it means and what to do.
inline constexpr const char* kNerNetwork =
    "Ad tanıma modeli indirilemedi: model deposuna bağlanılamadı ya da bağlantı koptu. İnternet "
    "bağlantısını ve vekil sunucu ayarını (HTTPS_PROXY, NO_PROXY) denetleyin.";
inline constexpr const char* kNerNotFound =
    "Ad tanıma modeli bulunamadı: NER_MODEL_PATH'teki model ya da gerekli dosyaları model deposunda yok.";
inline constexpr const char* kNerUnauthorized =
    "Ad tanıma modeli indirilemedi: model özel ya da erişimi kısıtlı. HF_TOKEN ile geçerli bir erişim "
    "anahtarı verin.";
inline constexpr const char* kNerServer = "Ad tanıma modeli indirilemedi: model deposu beklenmeyen bir yanıt verdi.";
// Leaves open whether the disk is full or the folder cannot be written; kNerDiskFull names the
// lack of space alone and can therefore say what to do.
inline constexpr const char* kNerDisk =
    "Ad tanıma modeli kaydedilemedi: model önbelleğine yazılamıyor (disk dolu ya da klasör yazılamaz).";
// States that the file was deleted, so it is true only after the mismatching download has been
// removed.
inline constexpr const char* kNerChecksum =
    "İndirilen model dosyası doğrulanamadı (boyutu ya da SHA-256 özeti tutmuyor) ve silindi.";
// The model cache and downloads against other accounts and hostile hubs.
inline constexpr const char* kNerDiskFull =
    "Ad tanıma modeli kaydedilemedi: disk dolu ya da model dosyası için yeterli boş yer yok. Diskte yer "
    "açıp ajanı yeniden başlatın.";
// Covers the cache folder and the model folder inside it. The advice is chmod go-w, which takes
// away writing but leaves reading to others, unlike the chmod 700 of kDataDirOpen.
inline constexpr const char* kNerCacheUntrusted =
    "Model önbelleği kullanılmadı: önbellek klasörü ya da içindeki model klasörü başka bir kullanıcı "
    "hesabına ait ya da başka hesaplar ona yazabiliyor, bu yüzden içindekine güvenilemez. Klasörün sahibi "
    "siz olun ve yazma iznini yalnızca kendinize bırakın (chmod go-w) ya da HF_HUB_CACHE ile kendi "
    "klasörünüzü gösterin.";
inline constexpr const char* kNerFolderUntrusted =
    "NER_MODEL_PATH'teki model klasörü kullanılmadı: başka bir kullanıcı hesabına ait ya da başka hesaplar "
    "ona yazabiliyor. Klasörün sahibi siz olun ve yazma iznini yalnızca kendinize bırakın (chmod go-w).";
// Here nothing was downloaded, because there was no size or digest to compare with; kNerChecksum
// is for a finished file that failed the comparison.
inline constexpr const char* kNerUnverifiable =
    "Ad tanıma modeli indirilmedi: model deposu ağırlık dosyasının boyutunu ya da SHA-256 özetini "
    "bildirmedi, bu yüzden dosya doğrulanamazdı.";
// The 4 GiB limit is worded per file, not for the model as a whole.
inline constexpr const char* kNerTooLarge =
    "Ad tanıma modeli indirilmedi: model deposundaki bir dosya izin verilen en büyük boyuttan (4 GiB) "
    "büyük.";
inline constexpr const char* kNerCacheBusy =
    "Ad tanıma modeli indirilemedi: başka bir program model önbelleğindeki aynı dosyayı uzun süredir "
    "yazıyor (kilidini bırakmadı). O program bitince ajanı yeniden başlatın.";
inline constexpr const char* kNerOffline =
    "Ad tanıma modeli bu bilgisayarda yok ve çevrimdışı kip açık (HF_HUB_OFFLINE). Modeli elle kurun ya "
    "da çevrimdışı kipi kapatın.";
// Two readings of NER_MODEL_PATH are named: an existing folder, or an identifier of the form
// organisation/name. A bare name without a slash fits only if a folder of that name exists.
inline constexpr const char* kNerBadModelId =
    "NER_MODEL_PATH ne var olan bir klasör ne de geçerli bir model kimliği (kurum/ad).";
inline constexpr const char* kNerNoCache =
    "Model önbelleği için klasör bulunamadı; HF_HUB_CACHE ya da HF_HOME ayarlayın.";
inline constexpr const char* kNerBadFiles = "Ad tanıma modelinin dosyaları okunamadı ya da bozuk.";
inline constexpr const char* kNerLegacyFormat =
    "Model dosyası eski PyTorch biçiminde (ZIP öncesi) ve okunamıyor; modeli model.safetensors olarak "
    "kaydedip yeniden deneyin.";
inline constexpr const char* kNerNoCurl =
    "Ad tanıma modeli indirilemedi: indirme kitaplığı (libcurl) bu bilgisayarda yüklenemedi. Ajanın "
    "kurulumunu onarın ya da modeli elle kurun.";
inline constexpr const char* kNerNoWinHttp =
    "Ad tanıma modeli indirilemedi: Windows'un indirme bileşeni (WinHTTP) kullanılamadı. Ajanın "
    "kurulumunu onarın ya da modeli elle kurun.";
// All three kinds are needed, each under either spelling: labels with PER and ORG but no LOC are
// refused.
inline constexpr const char* kNerMissingKinds =
    "Ad tanıma modeli kullanılamaz: etiketleri kişi, kurum ve yer adlarının üçünü birden adlandırmıyor "
    "(PER/PERSON, ORG/ORGANIZATION, LOC/LOCATION).";
// A model that loads but finds no name in texts that plainly contain some would leave names
// unmasked without any error, hence a failure of its own.
inline constexpr const char* kNerFindsNothing =
    "Ad tanıma modeli kullanılamaz: içinde açıkça kişi, kurum ve yer adları geçen deneme metinlerinde hiçbir "
    "ad bulmadı.";
inline constexpr const char* kNerNotFinite =
    "Ad tanıma modeli kullanılamaz: deneme metinlerinde geçersiz sayılar (NaN ya da sonsuz) üretti; model "
    "dosyaları bozuk olabilir.";
inline constexpr const char* kNerBadCheckTexts =
    "ORV_NER_CHECK_TEXTS ile verilen deneme metinleri dosyası okunamadı ya da boş.";
inline constexpr const char* kNerStopped = "Ajan kapanırken model hazırlığı durduruldu.";
inline constexpr const char* kNerUnexpected = "Ad tanıma modeli beklenmeyen bir nedenle yüklenemedi.";
// After a failure's reason: what it means now, whether a new try comes by itself.
inline constexpr const char* kNerFailedRetrySuffix =
    " Ajan şimdilik yalnızca TCKN, IBAN, e-posta ve telefon numaralarını maskeliyor; modeli kendiliğinden "
    "yeniden deneyecek (indirilen kısım korunur). POST /ner/prepare hemen yeniden dener.";
// Starts with a space because it is joined to a reason that already ends in a full stop. It says
// that no retry will come, so it suits only failures that need the user to act.
inline constexpr const char* kNerFailedFinalSuffix =
    " Ajan yalnızca TCKN, IBAN, e-posta ve telefon numaralarını maskeliyor. Bu sorun kendiliğinden "
    "düzelmeyeceği için yeniden denenmiyor: sorunu giderip POST /ner/prepare ile yeniden deneyin.";
// Masking refused (503): names could not be searched and nothing was recorded.
inline constexpr const char* kNerWaitFetching = "Ad tanıma modeli henüz indiriliyor";
inline constexpr const char* kNerWaitLoading = "Ad tanıma modeli henüz yükleniyor";
// Starts with the full stop that kNerWaitFetching and kNerWaitLoading leave out, so either of them
// plus this suffix reads as complete sentences.
inline constexpr const char* kNerWaitSuffix =
    ". Adlar aranamadığı için metin maskelenmedi ve hiçbir şey kaydedilmedi; biraz sonra yeniden deneyin.";
// Ends with a space so that the reason can follow directly.
inline constexpr const char* kNerRequiredPrefix =
    "Ad tanıma zorunlu (ORV_NER_REQUIRED) ama model kullanılamıyor; metin maskelenmedi ve hiçbir şey "
    "kaydedilmedi. ";
// Here the recognizer failed on this one text, whereas kNerRequiredPrefix says that the model
// itself cannot be used.
inline constexpr const char* kNerRunFailed =
    "Ad tanıma zorunlu (ORV_NER_REQUIRED) ama ad tanıma bu metinde çalışamadı; metin maskelenmedi ve "
    "hiçbir şey kaydedilmedi.";
// The search did find the value, but it would have stayed readable in the masked text, so the
// whole text is refused rather than returned partly masked.
inline constexpr const char* kNerValueLeft =
    "Ad tanıma zorunlu (ORV_NER_REQUIRED) ama bulunan bir değer maskeli metinde açık kalacaktı; metin "
    "maskelenmedi ve hiçbir şey kaydedilmedi.";
inline constexpr const char* kNerStopping = "Ajan kapanıyor; metin maskelenmedi ve hiçbir şey kaydedilmedi.";

// Start-up failures (one line on standard error, then a non-zero exit).
inline constexpr const char* kBadPort =
    "ORV_AGENT_PORT geçersiz: 1 ile 65535 arasında bir tam sayı olmalı";
// Setting ORV_AGENT_DATA names the data directory outright, so no home directory is needed to
// derive it.
inline constexpr const char* kNoHome = "Kullanıcının ev dizini bulunamadı; ORV_AGENT_DATA ayarlayın";
inline constexpr const char* kDataDirFailed = "Veri dizini oluşturulamadı";
inline constexpr const char* kDataDirOpen =
    "Veri dizinine başka kullanıcılar yazabiliyor; izinlerini yalnızca sahibine açın (chmod 700)";
inline constexpr const char* kDataDirForeign =
    "Veri dizini başka bir kullanıcıya ait; kendi hesabınıza ait bir dizin kullanın (ORV_AGENT_DATA)";
inline constexpr const char* kDatabaseFailed = "Kasa veritabanı açılamadı";
inline constexpr const char* kRandomFailed = "Güvenli rastgele sayı üreteci kullanılamadı";
// Followed by the unknown value.
inline constexpr const char* kUnknownKeep = "ORV_KEEP tanınmayan bir değer içeriyor (geçerli değer: kamu): ";
// A port already in use is offered only as a possible cause, since listening can fail for other
// reasons too.
inline constexpr const char* kBindFailed = "127.0.0.1 üzerinde port dinlenemiyor (kullanımda olabilir)";

}  // namespace orv::msg
