// The PyTorch checkpoint reader (ZIP container and restricted unpickler) on arbitrary
// bytes. It must refuse or accept without a crash, without reading outside the input,
// and never spend memory out of proportion to it; a checkpoint it accepts can be read
// through its views without further checks (AddressSanitizer sees the buffer's end).
#include "fuzz_support.h"
#include "ner/checkpoint/model_format_error.h"
#include "ner/checkpoint/pytorch_checkpoint.h"

#include <memory>

// Keeps the reads of the tensor bytes from being optimised away.
volatile unsigned g_sink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  std::unique_ptr<orv::ner::PytorchCheckpoint> checkpoint;
  // A bound the inputs can cross, as a model's config gives one.
  orv::ner::LoadLimits limits;
  limits.max_storage_bytes = 64 * static_cast<std::uint64_t>(size);
  try {
    checkpoint = orv::ner::PytorchCheckpoint::from_bytes(bytes, size, limits);
  } catch (const orv::ner::ModelFormatError&) {
    return 0;
  }
  unsigned sum = 0;
  for (const char* name : {"a.weight", "a.bias", "b", "ids", "tied", "bert.embeddings.position_ids",
                           "bert.embeddings.word_embeddings.weight", "classifier.bias"}) {
    const orv::ner::TensorView* t = checkpoint->find(name);
    if (t == nullptr) continue;
    std::uint64_t count = 1;
    for (const std::uint64_t d : t->shape) count *= d;
    FUZZ_CHECK(count == t->element_count);
    FUZZ_CHECK(t->byte_size == t->element_count * orv::ner::dtype_size(t->dtype));
    for (std::size_t i = 0; i < t->byte_size; ++i) sum += static_cast<unsigned>(t->data[i]);
  }
  g_sink = sum;
  return 0;
}
