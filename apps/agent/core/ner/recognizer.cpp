#include "ner.h"

namespace orv {

// No recognizer is built into this version: detection stays regex-only.
std::unique_ptr<NerComponent> load_ner_component(const std::string&) noexcept { return nullptr; }

}  // namespace orv
