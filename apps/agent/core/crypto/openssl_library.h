// libcrypto, loaded at its first use rather than when the agent starts: it is the largest
// library the agent needs (some 21,000 relocations to apply), and a start needs nothing of
// it but the pairing token's random bytes, which are drawn beside the opening of the
// vault. Members carry OpenSSL's own names and types, so a call reads as it would linked.
#pragma once

#include "platform/shared_library_table.h"
#include "text/messages.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <string>

namespace orv {

// The file the loader looks for, searched the system's way.
#ifdef _WIN32
inline constexpr const char* kCryptoLibraryName = "libcrypto-3-x64.dll";
#elif defined(__APPLE__)
inline constexpr const char* kCryptoLibraryName = "libcrypto.3.dylib";
#else
inline constexpr const char* kCryptoLibraryName = "libcrypto.so.3";
#endif

struct CryptoFunctions {
  static constexpr const char* kLibraryName = kCryptoLibraryName;
  static constexpr const char* kUnavailable = msg::kCryptoUnavailable;
  static const char* bind(const platform::SharedLibrary& library, CryptoFunctions& table);

  decltype(&::RAND_bytes) RAND_bytes;
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::EVP_aes_256_gcm) EVP_aes_256_gcm;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free;
  decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl;
  decltype(&::EVP_EncryptInit_ex) EVP_EncryptInit_ex;
  decltype(&::EVP_EncryptUpdate) EVP_EncryptUpdate;
  decltype(&::EVP_EncryptFinal_ex) EVP_EncryptFinal_ex;
  decltype(&::EVP_DecryptInit_ex) EVP_DecryptInit_ex;
  decltype(&::EVP_DecryptUpdate) EVP_DecryptUpdate;
  decltype(&::EVP_DecryptFinal_ex) EVP_DecryptFinal_ex;
  decltype(&::EVP_MAC_fetch) EVP_MAC_fetch;
  decltype(&::EVP_MAC_free) EVP_MAC_free;
  decltype(&::EVP_MAC_CTX_new) EVP_MAC_CTX_new;
  decltype(&::EVP_MAC_CTX_free) EVP_MAC_CTX_free;
  decltype(&::EVP_MAC_init) EVP_MAC_init;
  decltype(&::EVP_MAC_update) EVP_MAC_update;
  decltype(&::EVP_MAC_final) EVP_MAC_final;
  decltype(&::OSSL_PARAM_construct_utf8_string) OSSL_PARAM_construct_utf8_string;
  decltype(&::OSSL_PARAM_construct_end) OSSL_PARAM_construct_end;
  decltype(&::EVP_PKEY_CTX_new_id) EVP_PKEY_CTX_new_id;
  decltype(&::EVP_PKEY_CTX_new_from_pkey) EVP_PKEY_CTX_new_from_pkey;
  decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free;
  decltype(&::EVP_PKEY_CTX_set_hkdf_md) EVP_PKEY_CTX_set_hkdf_md;
  decltype(&::EVP_PKEY_CTX_set1_hkdf_salt) EVP_PKEY_CTX_set1_hkdf_salt;
  decltype(&::EVP_PKEY_CTX_set1_hkdf_key) EVP_PKEY_CTX_set1_hkdf_key;
  decltype(&::EVP_PKEY_CTX_add1_hkdf_info) EVP_PKEY_CTX_add1_hkdf_info;
  decltype(&::EVP_PKEY_derive_init) EVP_PKEY_derive_init;
  decltype(&::EVP_PKEY_derive_set_peer_ex) EVP_PKEY_derive_set_peer_ex;
  decltype(&::EVP_PKEY_derive) EVP_PKEY_derive;
  decltype(&::EVP_PKEY_Q_keygen) EVP_PKEY_Q_keygen;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free;
  decltype(&::EVP_PKEY_is_a) EVP_PKEY_is_a;
  decltype(&::EVP_PKEY_get_utf8_string_param) EVP_PKEY_get_utf8_string_param;
  decltype(&::i2d_PUBKEY) i2d_PUBKEY;
  decltype(&::d2i_PUBKEY) d2i_PUBKEY;
};

// libcrypto, loaded on the first call (thread-safe) and kept for the process's life.
// Throws LibraryUnavailable when it cannot be loaded or lacks a function; the next call
// tries again.
inline const CryptoFunctions& openssl() { return LibraryTable<CryptoFunctions>::get(); }

namespace testing {
using ScopedCryptoLibraryName = orv::testing::ScopedLibraryName<CryptoFunctions>;
}  // namespace testing

}  // namespace orv
