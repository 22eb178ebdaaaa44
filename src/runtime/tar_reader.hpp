#pragma once

// A gzip decoder and a tar reader for runtime archives. Written here rather than taken from a library
// because the extraction must see every entry's real type flag: common readers turn contiguous and
// unknown entries into ordinary files and apply global headers silently.
//
// The reader understands ustar headers (the prefix field joined only under the POSIX magic
// "ustar\0"), GNU long names and long link names ("L", "K") and pax extended headers ("x": path,
// linkpath, size), each applied to the entry that follows. Errors are short English texts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvenor::runtime {

// Something that gives bytes in order. read() returns 0 only at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

// Bytes already in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) noexcept : rest_(bytes) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
};

// An open file read from its current position; the descriptor stays the caller's.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) noexcept : fd_(fd) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  int fd_;
};

// The decompressed bytes of the gzip members read from `compressed`, one after the other as gzip
// itself reads them. A bad header, a corrupt stream, a wrong checksum or a stream that ends early is an
// error, and so are bytes after a member that do not begin another one.
class GzipSource final : public ByteSource {
 public:
  explicit GzipSource(ByteSource& compressed);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct TarEntry {
  char type = '0';  // the header's type flag byte
  std::string path;  // long name or pax path when present, else prefix + "/" + name (ustar) or name
  std::optional<std::string> link_target;  // long link name or pax linkpath when present, else linkname; none when empty
  std::uint64_t size = 0;  // bytes of data (pax size when present)
};

class TarReader {
 public:
  explicit TarReader(ByteSource& input) noexcept : input_(input) {}

  // The next entry whose headers have been applied, or nullopt at the end of the archive (a zero
  // block or the end of the input at a block boundary). Skips what is left of the previous entry.
  std::expected<std::optional<TarEntry>, std::string> next();

  // Reads the current entry's data; 0 once it is all read. Fewer bytes than asked only at its end.
  std::expected<std::size_t, std::string> read(std::span<char> buffer);

  // The current entry's whole data, for the small header entries; refuses more than `limit` bytes.
  std::expected<std::string, std::string> read_all(std::size_t limit);

 private:
  std::expected<bool, std::string> read_block(std::span<char, 512> block);  // false at the clean end
  std::expected<void, std::string> skip_rest();

  ByteSource& input_;
  std::uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
  std::uint64_t padding_ = 0;    // bytes after the data up to the next block
};

}  // namespace halvenor::runtime
