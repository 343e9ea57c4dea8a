// Unpacking an update package (gzip-compressed tar) from its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace platform::updater::detail {

// Each entry counts for at least this much of the size limit, so that a
// package of countless empty files is bounded too.
inline constexpr std::uint64_t entry_overhead = 4096;

struct UnpackOptions {
  // What the unpacked entries may take in all: their data, each rounded up to
  // whole 4 KiB blocks, plus `entry_overhead` per entry.
  std::uint64_t size_limit = std::uint64_t{8} << 30;
  // Asked before each file's data is written, with the file's number from 0;
  // an error fails that write as the disk would. Tests use it.
  std::function<std::error_code(std::size_t file)> write_fault;
};

// Unpacks every entry under `destination` (an existing, empty directory),
// without the first component of its path, keeping the recorded modes and
// modification times. Absolute paths, ".." components, links that lead out of
// `destination` and entries other than files, directories and links are
// refused. Any failed or partial write fails the whole unpacking.
[[nodiscard]] std::expected<void, std::string> unpack(const std::filesystem::path& package,
                                                      const std::filesystem::path& destination,
                                                      const UnpackOptions& options = {});

} // namespace platform::updater::detail
