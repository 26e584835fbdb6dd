// ICU's common library, loaded at its first use rather than when the agent starts: only
// recovery codes and the recognizer's tokenizer need it (the scanners' character tables
// come from the build), and loading it with its 30 MB data library cost each start more
// than everything the agent itself does before it listens.
#pragma once

#include "platform/shared_library_table.h"
#include "text/messages.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <string>

namespace orv {

// The file the loader looks for, searched the system's way: the version the agent was
// built against, as ICU's exported names carry it.
#ifdef _WIN32
inline constexpr const char* kIcuLibraryName = "icuuc" U_ICU_VERSION_SHORT ".dll";
#elif defined(__APPLE__)
inline constexpr const char* kIcuLibraryName = "libicuuc." U_ICU_VERSION_SHORT ".dylib";
#else
inline constexpr const char* kIcuLibraryName = "libicuuc.so." U_ICU_VERSION_SHORT;
#endif

// ICU's headers rename every function to carry the version (u_charType is u_charType_72);
// members and calls are renamed alike, and the binder looks the renamed symbol up.
struct IcuFunctions {
  static constexpr const char* kLibraryName = kIcuLibraryName;
  static constexpr const char* kUnavailable = msg::kIcuUnavailable;
  static const char* bind(const platform::SharedLibrary& library, IcuFunctions& table);

  decltype(&::u_strFromUTF8WithSub) u_strFromUTF8WithSub;
  decltype(&::u_strToUpper) u_strToUpper;
  decltype(&::u_strToLower) u_strToLower;
  decltype(&::u_charType) u_charType;
  decltype(&::u_getNumericValue) u_getNumericValue;
  decltype(&::unorm2_getNFDInstance) unorm2_getNFDInstance;
  decltype(&::unorm2_getDecomposition) unorm2_getDecomposition;
};

// ICU, loaded on the first call (thread-safe) and kept for the process's life. Throws
// LibraryUnavailable when it cannot be loaded or lacks a function; the next call tries
// again.
inline const IcuFunctions& icu() { return LibraryTable<IcuFunctions>::get(); }

namespace testing {
using ScopedIcuLibraryName = orv::testing::ScopedLibraryName<IcuFunctions>;
}  // namespace testing

}  // namespace orv
