#include "text/icu_library.h"

// The exported name of an ICU function: its macro expanded, then made a string.
#define ORV_ICU_STRING(name) #name
#define ORV_ICU_SYMBOL(name) ORV_ICU_STRING(name)

namespace orv {

const char* IcuFunctions::bind(const platform::SharedLibrary& lib, IcuFunctions& f) {
  return first_missing({
      bind_symbol(lib, ORV_ICU_SYMBOL(u_strFromUTF8WithSub), f.u_strFromUTF8WithSub),
      bind_symbol(lib, ORV_ICU_SYMBOL(u_strToUpper), f.u_strToUpper),
      bind_symbol(lib, ORV_ICU_SYMBOL(u_strToLower), f.u_strToLower),
      bind_symbol(lib, ORV_ICU_SYMBOL(u_charType), f.u_charType),
      bind_symbol(lib, ORV_ICU_SYMBOL(u_getNumericValue), f.u_getNumericValue),
      bind_symbol(lib, ORV_ICU_SYMBOL(unorm2_getNFDInstance), f.unorm2_getNFDInstance),
      bind_symbol(lib, ORV_ICU_SYMBOL(unorm2_getDecomposition), f.unorm2_getDecomposition),
  });
}

}  // namespace orv
