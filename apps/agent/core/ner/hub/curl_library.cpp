/*
 * Fills the table of libcurl function pointers by looking up each one by its exported name in a
 * library that is already loaded.
 */
#include "ner/hub/curl_library.h"

namespace orv::ner {

const char* CurlFunctions::bind(const platform::SharedLibrary& lib, CurlFunctions& f) {
  // Each field of CurlFunctions needs a line here. The name is plain text, so pairing it with the
  // right field is up to whoever edits the list.
  return first_missing({
      bind_symbol(lib, "curl_global_init", f.global_init),
      bind_symbol(lib, "curl_easy_init", f.easy_init),
      bind_symbol(lib, "curl_easy_setopt", f.easy_setopt),
      bind_symbol(lib, "curl_easy_perform", f.easy_perform),
      bind_symbol(lib, "curl_easy_getinfo", f.easy_getinfo),
      bind_symbol(lib, "curl_easy_cleanup", f.easy_cleanup),
      bind_symbol(lib, "curl_easy_strerror", f.easy_strerror),
      bind_symbol(lib, "curl_slist_append", f.slist_append),
      bind_symbol(lib, "curl_slist_free_all", f.slist_free_all),
      bind_symbol(lib, "curl_url", f.url),
      bind_symbol(lib, "curl_url_cleanup", f.url_cleanup),
      bind_symbol(lib, "curl_url_set", f.url_set),
      bind_symbol(lib, "curl_url_get", f.url_get),
      bind_symbol(lib, "curl_free", f.free),
  });
}

}  // namespace orv::ner
