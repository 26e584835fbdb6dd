/*
 * Maps a file and turns each mapping status but ok into a ModelFormatError, so a constructed
 * object has its file mapped.
 */
#include "ner/checkpoint/mapped_file.h"

#include "ner/checkpoint/model_format_error.h"

namespace orv::ner {

MappedFile::MappedFile(const std::filesystem::path& path) : mapping_(path) {
  using Status = platform::ReadOnlyMapping::Status;
  // Messages carry the file name alone, without its folder.
  const std::string name = platform::utf8_text(path.filename());
  switch (mapping_.status()) {
    case Status::ok:
      return;
    case Status::cannot_open:
      throw ModelFormatError("cannot open " + name);
    case Status::not_regular_file:
      throw ModelFormatError("not a regular file: " + name);
    case Status::cannot_map:
      throw ModelFormatError("cannot map " + name);
  }
}

}  // namespace orv::ner
