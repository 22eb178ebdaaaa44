/*
 * Assembles tar archives in memory as a string of 512-byte blocks. entry lays out one header at
 * fixed ustar offsets, computes its checksum and appends the data padded to a whole block; file,
 * directory, symlink, long_name and pax all go through it. raw appends bytes without any checks,
 * so malformed archives can be made. tar adds the two zero end blocks and tar_gz compresses that
 * with gzip in a single deflate call.
 */
#include "testing/tar_builder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace halvenor::testing {
namespace {

constexpr std::size_t kBlock = 512;

// The replaced count equals the inserted length, so the block stays 512 bytes; a text longer than
// the field is cut, e.g. a 120-byte name keeps its first 100 bytes and no terminator.
void put(std::string& block, std::size_t offset, std::size_t length, std::string_view text) {
  block.replace(offset, std::min(length, text.size()), text.substr(0, length));
}

void put_octal(std::string& block, std::size_t offset, std::size_t length, std::uint64_t value) {
  char digits[32];
  // Zero-padded octal in length-1 digits, leaving the last byte NUL: the mode field (length 8)
  // gets 0000644. A value needing more digits is printed in full but put cuts it to length-1
  // bytes.
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(length - 1), static_cast<unsigned long long>(value));
  put(block, offset, length - 1, digits);
}

}  // namespace

TarBuilder& TarBuilder::entry(TarHeader header) {
  std::string block(kBlock, '\0');
  put(block, 0, 100, header.name);
  // Mode, owner, group and time are fixed; the size field takes data's length unless header.size
  // overrides it.
  put_octal(block, 100, 8, 0644);
  put_octal(block, 108, 8, 0);
  put_octal(block, 116, 8, 0);
  put_octal(block, 124, 12, header.size.value_or(header.data.size()));
  put_octal(block, 136, 12, 0);
  block[156] = header.type;
  put(block, 157, 100, header.link);
  switch (header.magic) {
    case TarMagic::posix:
      // The literal is split so that the NUL escape is not read together with the following zeros
      // as one octal escape; the eight bytes are magic, NUL and version 00.
      put(block, 257, 8, std::string_view("ustar\0" "00", 8));
      break;
    case TarMagic::gnu:
      put(block, 257, 8, std::string_view("ustar  \0", 8));
      break;
    // The magic and version bytes stay zero.
    case TarMagic::old:
      break;
  }
  put(block, 345, 155, header.prefix);
  std::uint64_t sum = 0;
  // The checksum field counts as eight spaces while summing; bad_checksum then adds one so the
  // stored value no longer matches.
  std::fill_n(block.begin() + 148, 8, ' ');
  for (const char c : block) sum += static_cast<unsigned char>(c);
  if (header.bad_checksum) ++sum;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06llo", static_cast<unsigned long long>(sum));
  // Six octal digits and a NUL, the eighth byte keeping its space: a sum of 1234 is stored as
  // 002322, NUL, space.
  block.replace(148, 7, std::string(checksum, 6) + '\0');
  bytes_ += block;
  bytes_ += header.data;
  // The outer modulo makes the padding zero for an exact multiple: 700 bytes of data get 324 zero
  // bytes, 512 get none.
  bytes_.append((kBlock - header.data.size() % kBlock) % kBlock, '\0');
  return *this;
}

TarBuilder& TarBuilder::long_name(std::string_view name, char type) {
  // The name is stored as entry data with a trailing NUL, under GNU magic; type K makes it a long
  // link name instead.
  return entry({.name = "././@LongLink", .type = type, .data = std::string(name) + '\0', .magic = TarMagic::gnu});
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string data;
  for (const auto& [key, value] : records) {
    const std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits.
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    // For key path and value a the body is 8 bytes; trying length 9 gives 1 digit plus 8, which
    // matches, so the record is 9 followed by the body.
    data += std::to_string(length) + body;
  }
  // The header name is fixed; the records travel as the entry's data.
  return entry({.name = "PaxHeaders/entry", .type = type, .data = data});
}

TarBuilder& TarBuilder::raw(std::string bytes) {
  bytes_ += bytes;
  return *this;
}

std::string TarBuilder::tar(bool end_blocks) const {
  // Two 512-byte zero blocks form the end marker; with end_blocks false the archive stops right
  // after its last entry.
  return end_blocks ? bytes_ + std::string(2 * kBlock, '\0') : bytes_;
}

std::string TarBuilder::tar_gz(bool end_blocks) const { return gzip(tar(end_blocks)); }

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // One Z_FINISH call has to complete the stream, so the buffer is sized from deflateBound plus a
  // margin.
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Any status other than Z_STREAM_END means the stream did not finish; the stream is freed first
  // in either case.
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace halvenor::testing
