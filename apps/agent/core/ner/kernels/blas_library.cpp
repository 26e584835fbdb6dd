/*
 * Binds the BLAS function table and reads the thread setting from the environment.
 */
#include "ner/kernels/blas_library.h"

#include <cstdlib>

namespace orv::ner {

const char* BlasFunctions::bind(const platform::SharedLibrary& lib, BlasFunctions& f) {
  return first_missing({bind_symbol(lib, "cblas_sgemm", f.sgemm)});
}

int blas_thread_setting() {
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    if (const auto v = platform::environment_variable(name)) {
      const int n = std::atoi(v->c_str());  // as OpenBLAS reads it: leading digits, else 0
      // Zero, negative or non-numeric values fall through to the next name: "0" then "4" gives 4.
      if (n > 0) return n;
    }
  }
  return 0;
}

}  // namespace orv::ner
