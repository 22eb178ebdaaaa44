// sources: runtime/archive_extraction.cpp runtime/tar_reader.cpp runtime/runtime_paths.cpp runtime/runtime_error.cpp
// packages: zlib
// Any archive: extraction never crashes, never writes beside the staging folder and never leaves a
// link in it. The input is gzip-compressed here first, so the fuzzer works on tar bytes; inputs that
// start with the gzip magic are also tried as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <zlib.h>

#include "fuzz_home.hpp"
#include "runtime/archive_extraction.hpp"

namespace {

namespace fs = std::filesystem;

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

const fs::path& parent_folder() {
  static const fs::path parent = [] {
    auto folder = halvenor::fuzzing::fuzz_home() / "archive";
    fs::create_directory(folder);
    return folder;
  }();
  return parent;
}

void check_and_clear(const fs::path& parent, const fs::path& staging) {
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.path() != staging) std::abort();  // something landed beside the staging folder
  }
  for (const auto& entry : fs::recursive_directory_iterator(staging)) {
    if (entry.is_symlink()) std::abort();
  }
  fs::remove_all(staging);
}

void extract(std::string_view archive) {
  const fs::path& parent = parent_folder();
  const fs::path staging = parent / "staging";
  fs::create_directory(staging);
  (void)halvenor::runtime::extract_runtime_archive(archive, staging, fs::canonical(staging));
  check_and_clear(parent, staging);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  extract(gzip(input));
  if (input.starts_with("\x1f\x8b")) extract(input);
  return 0;
}
