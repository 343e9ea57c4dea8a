// Installing a package in place of the installed bundle, with the moves and
// the flushes behind a seam so that tests can make them fail or watch them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace platform::updater::detail {

// The operations that move and flush bundles. The defaults are the system's;
// tests override the *_impl methods to fail or record chosen calls.
class BundleMoves {
public:
  virtual ~BundleMoves() = default;

  // Swaps the two paths atomically.
  [[nodiscard]] std::error_code exchange(const std::filesystem::path& first,
                                         const std::filesystem::path& second) {
    return exchange_impl(first, second);
  }
  [[nodiscard]] std::error_code rename(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    return rename_impl(from, to);
  }
  // Replaces the bundle with administrator rights, asking the user for them.
  [[nodiscard]] std::expected<void, std::string>
  privileged_swap(const std::filesystem::path& bundle, const std::filesystem::path& new_bundle,
                  const std::filesystem::path& backup) {
    return privileged_swap_impl(bundle, new_bundle, backup);
  }

  // Writes everything on the volume that holds `path` to the disk.
  [[nodiscard]] std::error_code sync_volume(const std::filesystem::path& path) {
    return sync_volume_impl(path);
  }
  // Writes the directory's own entries to the disk.
  [[nodiscard]] std::error_code sync_directory(const std::filesystem::path& directory) {
    return sync_directory_impl(directory);
  }

protected:
  virtual std::error_code sync_volume_impl(const std::filesystem::path& path);
  virtual std::error_code sync_directory_impl(const std::filesystem::path& directory);
  virtual std::error_code exchange_impl(const std::filesystem::path& first,
                                        const std::filesystem::path& second);
  virtual std::error_code rename_impl(const std::filesystem::path& from,
                                      const std::filesystem::path& to);
  virtual std::expected<void, std::string>
  privileged_swap_impl(const std::filesystem::path& bundle, const std::filesystem::path& new_bundle,
                       const std::filesystem::path& backup);
};

// Whether the free space of the bundle's volume bounds the unpacked size.
enum class FreeSpace { Bounds, Ignored };

struct InstallContext {
  InstallContext() = default;
  InstallContext(BundleMoves* moves_in, std::filesystem::path temp_directory_in,
                 std::filesystem::path home_in)
      : moves(moves_in), temp_directory(std::move(temp_directory_in)), home(std::move(home_in)) {}

  BundleMoves* moves = nullptr;         // the system's when null
  std::filesystem::path temp_directory; // the system's temporary directory when empty
  std::filesystem::path home;           // $HOME when empty
  // The most the unpacked bundle may take, whatever the disk holds.
  std::uint64_t size_limit = std::uint64_t{8} << 30;
  FreeSpace free_space = FreeSpace::Bounds;
  // Fails the data write of the given file (numbered from 0). Tests use it.
  std::function<std::error_code(std::size_t file)> write_fault;
};

inline constexpr std::string_view privileged_move_failed = "Failed to move the new app into place";
inline constexpr std::string_view not_same_mount =
    "temp directory is not on the same mount point as the app";

// A directory on the bundle's volume for the update's temporary files: the
// temporary directory when it is on that volume, else the bundle's folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
working_area(const std::filesystem::path& bundle, const std::filesystem::path& temp_directory = {});

// What an unpacked bundle may take on the volume of `area`: `limit`, and with
// FreeSpace::Bounds never more than the free space less a margin.
[[nodiscard]] std::uint64_t unpack_limit(const std::filesystem::path& area, std::uint64_t limit,
                                         FreeSpace free_space);

// Unpacks the package file beside the bundle, flushes it, and exchanges it
// with the bundle. Either the whole new bundle ends up in place, durable, or
// the installed one is left as it was.
[[nodiscard]] std::expected<void, std::string> install_bundle(const std::filesystem::path& bundle,
                                                              const std::filesystem::path& package,
                                                              const InstallContext& context = {});

// The system's calls behind BundleMoves (one file per operating system).
[[nodiscard]] std::error_code exchange_paths(const std::filesystem::path& first,
                                             const std::filesystem::path& second);
[[nodiscard]] std::expected<void, std::string>
system_privileged_swap(const std::filesystem::path& bundle, const std::filesystem::path& new_bundle,
                       const std::filesystem::path& backup);

} // namespace platform::updater::detail
