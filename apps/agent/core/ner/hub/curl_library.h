// libcurl, loaded on the first model fetch rather than when the agent starts: it pulls in
// some thirty libraries (TLS, Kerberos, LDAP, SSH, ...) that cost start-up time and that
// most runs, with the model already cached, never use.
#pragma once

#include "platform/shared_library_table.h"
#include "text/messages.h"

#include <curl/curl.h>

#include <string>

namespace orv::ner {

// The file the loader looks for, searched the system's way.
#ifdef _WIN32
inline constexpr const char* kCurlLibraryName = "libcurl.dll";
#elif defined(__APPLE__)
inline constexpr const char* kCurlLibraryName = "libcurl.4.dylib";
#else
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";
#endif

// The functions the hub fetch calls, typed from the library's own header.
struct CurlFunctions {
  static constexpr const char* kLibraryName = kCurlLibraryName;
  static constexpr const char* kUnavailable = msg::kNerNoCurl;
  static const char* bind(const platform::SharedLibrary& library, CurlFunctions& table);

  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
};

// libcurl, loaded on the first call (thread-safe) and kept for the process's life.
// Throws LibraryUnavailable when it cannot be loaded or lacks a function; the next call
// tries again.
inline const CurlFunctions& curl_library() { return LibraryTable<CurlFunctions>::get(); }

namespace testing {
using ScopedCurlLibraryName = orv::testing::ScopedLibraryName<CurlFunctions>;
}  // namespace testing

}  // namespace orv::ner
