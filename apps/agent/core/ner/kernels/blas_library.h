// OpenBLAS, loaded when the recognizer is first prepared rather than when the agent
// starts: loading it starts its threads, which spin for a while, and brings in the
// Fortran run time; an agent without a model never needs it.
#pragma once

#include "platform/shared_library_table.h"
#include "text/messages.h"

#include <cblas.h>

#include <string>

namespace orv::ner {

// The file the loader looks for, searched the system's way.
#ifdef _WIN32
inline constexpr const char* kBlasLibraryName = "libopenblas.dll";
#elif defined(__APPLE__)
inline constexpr const char* kBlasLibraryName = "libopenblas.0.dylib";
#else
inline constexpr const char* kBlasLibraryName = "libopenblas.so.0";
#endif

// The functions the recognizer calls, typed from the library's own header.
struct BlasFunctions {
  static constexpr const char* kLibraryName = kBlasLibraryName;
  static constexpr const char* kUnavailable = msg::kNerNoBlas;
  static const char* bind(const platform::SharedLibrary& library, BlasFunctions& table);

  decltype(&cblas_sgemm) sgemm;
};

// OpenBLAS, loaded on the first call (thread-safe) and kept for the process's life.
// Throws LibraryUnavailable when it cannot be loaded or lacks a function; the next call
// tries again.
inline const BlasFunctions& blas_library() { return LibraryTable<BlasFunctions>::get(); }

// The thread count OpenBLAS takes from the environment, read the way it reads it
// (OPENBLAS_NUM_THREADS, else GOTO_NUM_THREADS, else OMP_NUM_THREADS; the first positive
// one), without loading it; 0 when none is set.
int blas_thread_setting();

namespace testing {
using ScopedBlasLibraryName = orv::testing::ScopedLibraryName<BlasFunctions>;
}  // namespace testing

}  // namespace orv::ner
