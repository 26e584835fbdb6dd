/*
 * Fills a table of OpenSSL function pointers from a shared library loaded at run time, so that the
 * crypto code calls OpenSSL through the table instead of linking to it. The entries cover random
 * bytes, SHA-256, AES-256-GCM, MACs, HKDF, key generation and agreement, and the DER form of
 * public keys.
 */
#include "crypto/openssl_library.h"

namespace orv {

// Each entry pairs a symbol name with the field that receives its address. The compiler cannot
// check the string against the field, so both must name the same function; a mismatch would put
// another function's address behind the field's signature. A function newly added to the table
// needs its own entry here.
const char* CryptoFunctions::bind(const platform::SharedLibrary& lib, CryptoFunctions& f) {
  // The list is evaluated in order and in full before first_missing sees it, so a failed lookup
  // does not stop the later ones. The table may then be partly filled, and the result has to be
  // checked before use. Some names, such as EVP_MAC_fetch and EVP_PKEY_Q_keygen, do not exist in
  // older OpenSSL releases.
  return first_missing({
      bind_symbol(lib, "RAND_bytes", f.RAND_bytes),
      bind_symbol(lib, "EVP_sha256", f.EVP_sha256),
      bind_symbol(lib, "EVP_aes_256_gcm", f.EVP_aes_256_gcm),
      bind_symbol(lib, "EVP_MD_CTX_new", f.EVP_MD_CTX_new),
      bind_symbol(lib, "EVP_MD_CTX_free", f.EVP_MD_CTX_free),
      bind_symbol(lib, "EVP_DigestInit_ex", f.EVP_DigestInit_ex),
      bind_symbol(lib, "EVP_DigestUpdate", f.EVP_DigestUpdate),
      bind_symbol(lib, "EVP_DigestFinal_ex", f.EVP_DigestFinal_ex),
      bind_symbol(lib, "EVP_CIPHER_CTX_new", f.EVP_CIPHER_CTX_new),
      bind_symbol(lib, "EVP_CIPHER_CTX_free", f.EVP_CIPHER_CTX_free),
      bind_symbol(lib, "EVP_CIPHER_CTX_ctrl", f.EVP_CIPHER_CTX_ctrl),
      bind_symbol(lib, "EVP_EncryptInit_ex", f.EVP_EncryptInit_ex),
      bind_symbol(lib, "EVP_EncryptUpdate", f.EVP_EncryptUpdate),
      bind_symbol(lib, "EVP_EncryptFinal_ex", f.EVP_EncryptFinal_ex),
      bind_symbol(lib, "EVP_DecryptInit_ex", f.EVP_DecryptInit_ex),
      bind_symbol(lib, "EVP_DecryptUpdate", f.EVP_DecryptUpdate),
      bind_symbol(lib, "EVP_DecryptFinal_ex", f.EVP_DecryptFinal_ex),
      bind_symbol(lib, "EVP_MAC_fetch", f.EVP_MAC_fetch),
      bind_symbol(lib, "EVP_MAC_free", f.EVP_MAC_free),
      bind_symbol(lib, "EVP_MAC_CTX_new", f.EVP_MAC_CTX_new),
      bind_symbol(lib, "EVP_MAC_CTX_free", f.EVP_MAC_CTX_free),
      bind_symbol(lib, "EVP_MAC_init", f.EVP_MAC_init),
      bind_symbol(lib, "EVP_MAC_update", f.EVP_MAC_update),
      bind_symbol(lib, "EVP_MAC_final", f.EVP_MAC_final),
      bind_symbol(lib, "OSSL_PARAM_construct_utf8_string", f.OSSL_PARAM_construct_utf8_string),
      bind_symbol(lib, "OSSL_PARAM_construct_end", f.OSSL_PARAM_construct_end),
      bind_symbol(lib, "EVP_PKEY_CTX_new_id", f.EVP_PKEY_CTX_new_id),
      bind_symbol(lib, "EVP_PKEY_CTX_new_from_pkey", f.EVP_PKEY_CTX_new_from_pkey),
      bind_symbol(lib, "EVP_PKEY_CTX_free", f.EVP_PKEY_CTX_free),
      bind_symbol(lib, "EVP_PKEY_CTX_set_hkdf_md", f.EVP_PKEY_CTX_set_hkdf_md),
      bind_symbol(lib, "EVP_PKEY_CTX_set1_hkdf_salt", f.EVP_PKEY_CTX_set1_hkdf_salt),
      bind_symbol(lib, "EVP_PKEY_CTX_set1_hkdf_key", f.EVP_PKEY_CTX_set1_hkdf_key),
      bind_symbol(lib, "EVP_PKEY_CTX_add1_hkdf_info", f.EVP_PKEY_CTX_add1_hkdf_info),
      bind_symbol(lib, "EVP_PKEY_derive_init", f.EVP_PKEY_derive_init),
      bind_symbol(lib, "EVP_PKEY_derive_set_peer_ex", f.EVP_PKEY_derive_set_peer_ex),
      bind_symbol(lib, "EVP_PKEY_derive", f.EVP_PKEY_derive),
      bind_symbol(lib, "EVP_PKEY_Q_keygen", f.EVP_PKEY_Q_keygen),
      bind_symbol(lib, "EVP_PKEY_free", f.EVP_PKEY_free),
      bind_symbol(lib, "EVP_PKEY_is_a", f.EVP_PKEY_is_a),
      bind_symbol(lib, "EVP_PKEY_get_utf8_string_param", f.EVP_PKEY_get_utf8_string_param),
      bind_symbol(lib, "i2d_PUBKEY", f.i2d_PUBKEY),
      bind_symbol(lib, "d2i_PUBKEY", f.d2i_PUBKEY),
  });
}

}  // namespace orv
