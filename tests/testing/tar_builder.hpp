#pragma once

// Builds tar archives byte by byte for the extraction tests: any type flag, either magic, the ustar
// prefix, GNU long name and long link entries, pax extended headers, and deliberate faults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenor::testing {

enum class TarMagic { posix, gnu, old };

struct TarHeader {
  std::string name{};  // at most 100 bytes; longer names are cut
  char type = '0';
  std::string data{};  // written after the header, padded to a block
  std::string link{};  // the linkname field
  std::string prefix{};  // the ustar prefix field (the same bytes hold other data in GNU headers)
  TarMagic magic = TarMagic::posix;
  std::optional<std::uint64_t> size{};  // the size field when it should differ from data's length
  bool bad_checksum = false;
};

class TarBuilder {
 public:
  TarBuilder& entry(TarHeader header);
  TarBuilder& file(std::string name, std::string data) { return entry({.name = std::move(name), .data = std::move(data)}); }
  TarBuilder& directory(std::string name) { return entry({.name = std::move(name), .type = '5'}); }
  TarBuilder& symlink(std::string name, std::string target) {
    return entry({.name = std::move(name), .type = '2', .link = std::move(target)});
  }
  // A GNU long name ("L") or long link name ("K") entry for the entry that follows.
  TarBuilder& long_name(std::string_view name, char type = 'L');
  // A pax extended header ("x") with these records for the entry that follows.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  // Raw bytes appended as they are.
  TarBuilder& raw(std::string bytes);

  // The archive, ended by two zero blocks unless `end_blocks` is false.
  [[nodiscard]] std::string tar(bool end_blocks = true) const;
  // The archive compressed with gzip.
  [[nodiscard]] std::string tar_gz(bool end_blocks = true) const;

 private:
  std::string bytes_;
};

// `bytes` as one gzip member.
std::string gzip(std::string_view bytes);

}  // namespace halvenor::testing
