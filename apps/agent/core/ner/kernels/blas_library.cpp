#include "ner/kernels/blas_library.h"

#include <cstdlib>

namespace orv::ner {
namespace {

const char* bind_blas(const platform::SharedLibrary& lib, BlasFunctions& f) {
  return first_missing({bind_symbol(lib, "cblas_sgemm", f.sgemm)});
}

LazyLibrary<BlasFunctions>& loader() {
  static LazyLibrary<BlasFunctions> l(kBlasLibraryName, bind_blas);
  return l;
}

}  // namespace

const BlasFunctions& blas_library() { return loader().get(); }

int blas_thread_setting() {
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    if (const auto v = platform::environment_variable(name)) {
      const int n = std::atoi(v->c_str());  // as OpenBLAS reads it: leading digits, else 0
      if (n > 0) return n;
    }
  }
  return 0;
}

namespace testing {
ScopedBlasLibraryName::ScopedBlasLibraryName(std::string name) { loader().rename(std::move(name)); }
ScopedBlasLibraryName::~ScopedBlasLibraryName() { loader().rename(kBlasLibraryName); }
}  // namespace testing

}  // namespace orv::ner
