// Installing a package in place of the installed bundle, with the moves behind
// a seam so that tests can make them fail.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace platform::updater::detail {

// The operations that move bundles. The defaults are the system's; tests
// override the *_impl methods to fail chosen calls.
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

protected:
  virtual std::error_code exchange_impl(const std::filesystem::path& first,
                                        const std::filesystem::path& second);
  virtual std::error_code rename_impl(const std::filesystem::path& from,
                                      const std::filesystem::path& to);
  virtual std::expected<void, std::string>
  privileged_swap_impl(const std::filesystem::path& bundle, const std::filesystem::path& new_bundle,
                       const std::filesystem::path& backup);
};

struct InstallContext {
  BundleMoves* moves = nullptr;         // the system's when null
  std::filesystem::path temp_directory; // the system's temporary directory when empty
  std::filesystem::path home;           // $HOME when empty
};

inline constexpr std::string_view privileged_move_failed = "Failed to move the new app into place";
inline constexpr std::string_view not_same_mount =
    "temp directory is not on the same mount point as the app";

[[nodiscard]] std::expected<void, std::string> install_bundle(const std::filesystem::path& bundle,
                                                              std::span<const std::byte> package,
                                                              const InstallContext& context = {});

// The system's calls behind BundleMoves (one file per operating system).
[[nodiscard]] std::error_code exchange_paths(const std::filesystem::path& first,
                                             const std::filesystem::path& second);
[[nodiscard]] std::expected<void, std::string>
system_privileged_swap(const std::filesystem::path& bundle, const std::filesystem::path& new_bundle,
                       const std::filesystem::path& backup);

} // namespace platform::updater::detail
