// Unpacking an update package (gzip-compressed tar) from memory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace platform::updater::detail {

// Unpacks every entry under `destination` (an existing, empty directory),
// without the first component of its path, keeping the recorded modes.
// Absolute paths, ".." components, links that lead out of `destination` and
// entries other than files, directories and links are refused.
[[nodiscard]] std::expected<void, std::string> unpack(std::span<const std::byte> package,
                                                      const std::filesystem::path& destination);

} // namespace platform::updater::detail
