/*
 * Reads tar archives as a stream of entries from a ByteSource: memory, a file descriptor, or a
 * gzip decoder layered over another source. TarReader::next skips what is left of the previous
 * entry, reads 512-byte headers, and folds GNU long name and link entries and pax extended headers
 * into the member that follows them. The caller then reads that member's data with read or
 * read_all. remaining_ and padding_ hold the unread data and block padding of the current entry
 * between calls.
 */
#include "runtime/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <unistd.h>
#include <zlib.h>

namespace halvenor::runtime {
namespace {

// Headers and the padding after entry data both come in whole 512-byte blocks.
constexpr std::size_t kBlock = 512;
// Long names, long link names and extended headers are read whole; none has a reason to be longer.
constexpr std::size_t kMaxHeaderData = 1024 * 1024;

// The field up to its first NUL, or the whole field when it is filled to the end with no NUL.
std::string_view field(std::span<const char, kBlock> block, std::size_t offset, std::size_t length) {
  const std::string_view raw(block.data() + offset, length);
  return raw.substr(0, std::min(raw.find('\0'), raw.size()));
}

// A numeric header field in either GNU base-256 form (high bit set) or octal text.
std::expected<std::uint64_t, std::string> parse_number(std::span<const char, kBlock> block, std::size_t offset,
                                                       std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(block.data() + offset);
  if ((bytes[0] & 0x80) != 0) {
    // GNU base-256: a positive big-endian number after the marker byte.
    if (bytes[0] != 0x80) return std::unexpected("numeric field is negative");
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < length; ++i) {
      // Checked before each shift, so that the 8 new bits never push the value past 64 bits.
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::unexpected("numeric field too large");
      value = (value << 8) | bytes[i];
    }
    return value;
  }
  // Octal text padded with spaces or ended by a NUL: "0000644 " trims to "0000644", which is 420.
  std::string_view text = field(block, offset, length);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::unexpected("numeric field was not a number");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::unexpected("numeric field was not a number");
    // Same guard for 3-bit steps: a value above 2^61-1 would overflow on the next digit.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::unexpected("numeric field too large");
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The stored sum is the unsigned sum of all 512 bytes, with the checksum field itself counted as
// eight spaces.
std::expected<void, std::string> check_checksum(std::span<const char, kBlock> block) {
  const auto stored = parse_number(block, 148, 8);
  if (!stored) return std::unexpected("archive header checksum is not a number");
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  if (sum != *stored) return std::unexpected("archive header checksum mismatch");
  return {};
}

// The members of a pax extended header that the reader applies.
struct PaxHeader {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<std::uint64_t> size;
};

// Records "<length> <key>=<value>\n", the length counting the whole record.
std::expected<PaxHeader, std::string> parse_pax(std::string_view data) {
  // Each pass takes one whole record off the front of data; an empty extension yields a PaxHeader
  // with nothing set.
  PaxHeader pax;
  while (!data.empty()) {
    const auto space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return std::unexpected("malformed pax extension");
    std::size_t length = 0;
    for (const char c : data.substr(0, space)) {
      // Stopping once length exceeds the data size keeps the decimal accumulation from
      // overflowing.
      if (c < '0' || c > '9' || length > data.size()) return std::unexpected("malformed pax extension");
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // The length must reach past the space, stay within the data and end on the newline: "12
    // size=100\n" has length 12, and the record is "size=100".
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      return std::unexpected("malformed pax extension");
    }
    const std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) return std::unexpected("malformed pax extension");
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    // Only path, linkpath and size are kept; any other key is parsed and then ignored.
    if (key == "path") {
      pax.path = std::string(value);
    } else if (key == "linkpath") {
      pax.linkpath = std::string(value);
    } else if (key == "size") {
      std::uint64_t size = 0;
      if (value.empty()) return std::unexpected("malformed pax size");
      for (const char c : value) {
        // Refuses before size * 10 + 9 could exceed the 64-bit range.
        if (c < '0' || c > '9' || size > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          return std::unexpected("malformed pax size");
        }
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      pax.size = size;
    }
  }
  return pax;
}

// GNU long names end with a NUL; a C file name ends at the first one anyway.
std::string up_to_nul(std::string text) {
  // Cut at the first NUL, or left whole when there is none.
  text.resize(std::min(text.find('\0'), text.size()));
  return text;
}

}  // namespace

// Copies as much as fits and moves past it; 0 once the bytes are used up, which readers take as
// the end.
std::expected<std::size_t, std::string> MemorySource::read(std::span<char> buffer) {
  const std::size_t count = std::min(buffer.size(), rest_.size());
  std::memcpy(buffer.data(), rest_.data(), count);
  rest_.remove_prefix(count);
  return count;
}

// Retries only on EINTR; a return of 0 is end of file and is passed on as such.
std::expected<std::size_t, std::string> FileSource::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected("archive read error");
  }
}

// Decoder state kept behind a pointer, so the z_stream never moves once inflateInit2 has seen it.
struct GzipSource::State {
  explicit State(ByteSource& source) : compressed(source) {}
  ByteSource& compressed;
  z_stream stream{};
  bool initialized = false;
  bool member_ended = false;  // the current member's end was read; another may follow
  bool finished = false;
  bool input_ended = false;
  // Compressed bytes are pulled from the underlying source 64 KiB at a time.
  std::vector<char> input = std::vector<char>(64 * 1024);

  // More compressed bytes once all given so far are used up; the source's error when it fails.
  std::expected<void, std::string> refill() {
    // Reads only when inflate has used every byte already given, and never again after the source
    // reported its end.
    if (stream.avail_in != 0 || input_ended) return {};
    const auto got = compressed.read(input);
    if (!got) return std::unexpected(got.error());
    input_ended = *got == 0;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(*got);
    return {};
  }
};

// A failed init is remembered, not thrown: every later read fails with "gzip decoder unavailable".
GzipSource::GzipSource(ByteSource& compressed) : state_(std::make_unique<State>(compressed)) {
  // 16 + 15: a gzip wrapper only, with the largest window.
  state_->initialized = inflateInit2(&state_->stream, 16 + MAX_WBITS) == Z_OK;
}

GzipSource::~GzipSource() {
  if (state_->initialized) inflateEnd(&state_->stream);
}

// Returns as soon as any output is produced, so one call may return fewer bytes than asked; 0
// means every member has ended and no input is left.
std::expected<std::size_t, std::string> GzipSource::read(std::span<char> buffer) {
  State& s = *state_;
  if (!s.initialized) return std::unexpected("gzip decoder unavailable");
  if (buffer.empty()) return 0;
  while (!s.finished) {
    if (auto refilled = s.refill(); !refilled) return std::unexpected(refilled.error());
    // The member end is acted on at the next call: with no input left it is the end of the stream,
    // otherwise the decoder is reset for the member that follows.
    if (s.member_ended) {
      // Members follow one another as gzip writes them; anything else after a member is refused by
      // the header check of the next one.
      if (s.stream.avail_in == 0 && s.input_ended) {
        s.finished = true;
        break;
      }
      if (inflateReset(&s.stream) != Z_OK) return std::unexpected("gzip decoder unavailable");
      s.member_ended = false;
    }
    s.stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    // avail_out is a uInt, so a larger buffer is filled at most uInt's maximum per inflate call.
    s.stream.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), std::numeric_limits<uInt>::max()));
    const int status = inflate(&s.stream, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - s.stream.avail_out;
    if (status == Z_STREAM_END) {
      s.member_ended = true;
    } else if (status == Z_BUF_ERROR || (status == Z_OK && produced == 0)) {
      if (s.input_ended && s.stream.avail_in == 0) return std::unexpected("unexpected end of gzip stream");
    } else if (status != Z_OK) {
      return std::unexpected(std::string("corrupt gzip stream: ") + (s.stream.msg != nullptr ? s.stream.msg : "error"));
    }
    if (produced > 0) return produced;
  }
  return 0;
}

// false only for a clean end with no byte of the block read; an end partway through a header is an
// error.
std::expected<bool, std::string> TarReader::read_block(std::span<char, kBlock> block) {
  std::size_t filled = 0;
  while (filled < kBlock) {
    const auto got = input_.read(block.subspan(filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      if (filled == 0) return false;
      return std::unexpected("unexpected end of archive in a header");
    }
    filled += *got;
  }
  return true;
}

// Discards the unread data of the current entry through read, then its padding straight from the
// input, so the next header starts on a block boundary.
std::expected<void, std::string> TarReader::skip_rest() {
  std::array<char, 64 * 1024> scratch{};
  while (remaining_ > 0) {
    const auto got = read(scratch);
    if (!got) return std::unexpected(got.error());
  }
  while (padding_ > 0) {
    const auto got = input_.read(std::span(scratch).first(static_cast<std::size_t>(padding_)));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected("unexpected end of archive in padding");
    padding_ -= *got;
  }
  return {};
}

std::expected<std::size_t, std::string> TarReader::read(std::span<char> buffer) {
  // Never reads past the current entry's data; with remaining_ at 0 it returns 0 at once.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  std::size_t filled = 0;
  while (filled < want) {
    const auto got = input_.read(buffer.subspan(filled, want - filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected("unexpected end of archive in entry data");
    filled += *got;
  }
  remaining_ -= filled;
  return filled;
}

std::expected<std::string, std::string> TarReader::read_all(std::size_t limit) {
  // The limit is checked before the buffer is allocated, so a huge declared size costs nothing.
  if (remaining_ > limit) return std::unexpected("entry too long");
  std::string data(static_cast<std::size_t>(remaining_), '\0');
  const auto got = read(data);
  if (!got) return std::unexpected(got.error());
  return data;
}

// One call returns one member, or nullopt at the end of the archive. Long name, long link and pax
// entries met on the way are consumed here and apply only to the member that follows; a second of
// the same kind before that member is an error.
std::expected<std::optional<TarEntry>, std::string> TarReader::next() {
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<PaxHeader> pax;
  for (;;) {
    if (auto skipped = skip_rest(); !skipped) return std::unexpected(skipped.error());
    std::array<char, kBlock> storage{};
    const std::span<char, kBlock> block(storage);
    const auto read = read_block(block);
    if (!read) return std::unexpected(read.error());
    // The first all-zero block, or a clean end of input, ends the archive; no second zero block is
    // looked for.
    if (!*read || std::ranges::all_of(storage, [](char c) { return c == '\0'; })) return std::nullopt;
    if (auto checked = check_checksum(block); !checked) return std::unexpected(checked.error());

    const auto size = parse_number(block, 124, 12);
    if (!size) return std::unexpected(size.error());
    const std::string_view magic(storage.data() + 257, 6);
    // POSIX ustar is "ustar\0"; old GNU is "ustar " followed by version " \0". Only these two
    // enable the long name and pax types below.
    const bool posix = magic == std::string_view("ustar\0", 6);
    const bool gnu = magic == "ustar " && std::string_view(storage.data() + 263, 2) == std::string_view(" \0", 2);
    const char type = storage[156];
    remaining_ = *size;
    // Data is padded up to the next block: a size of 1000 leaves 24 bytes of padding, a size of
    // 1024 leaves none.
    padding_ = (kBlock - *size % kBlock) % kBlock;

    // In an archive with neither magic, 'L', 'K' and 'x' headers are returned as ordinary members.
    if (posix || gnu) {
      if (type == 'L' || type == 'K') {
        auto& target = type == 'L' ? long_name : long_link;
        if (target) return std::unexpected("two long name entries describing the same member");
        auto data = read_all(kMaxHeaderData);
        if (!data) return std::unexpected(data.error());
        target = up_to_nul(std::move(*data));
        continue;
      }
      if (type == 'x') {
        if (pax) return std::unexpected("two pax extensions describing the same member");
        auto data = read_all(kMaxHeaderData);
        if (!data) return std::unexpected(data.error());
        auto parsed = parse_pax(*data);
        if (!parsed) return std::unexpected(parsed.error());
        pax = std::move(*parsed);
        continue;
      }
    }

    TarEntry entry;
    entry.type = type;
    if (long_name) {
      entry.path = std::move(*long_name);
    } else if (pax && pax->path) {
      entry.path = std::move(*pax->path);
    } else {
      // The prefix field exists only in POSIX ustar; old GNU headers use those bytes for other
      // fields.
      const std::string_view prefix = posix ? field(block, 345, 155) : std::string_view{};
      const std::string_view name = field(block, 0, 100);
      entry.path = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
    }
    if (long_link) {
      entry.link_target = std::move(*long_link);
    } else if (pax && pax->linkpath) {
      entry.link_target = std::move(*pax->linkpath);
    } else {
      entry.link_target = std::string(field(block, 157, 100));
    }
    // An empty link target means the member has none.
    if (entry.link_target->empty()) entry.link_target.reset();
    // A pax size replaces the header's size, along with the padding that follows the data.
    if (pax && pax->size) {
      remaining_ = *pax->size;
      padding_ = (kBlock - *pax->size % kBlock) % kBlock;
    }
    entry.size = remaining_;
    return entry;
  }
}

}  // namespace halvenor::runtime
