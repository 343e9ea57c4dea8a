// Putting an unpacked package in place of the installed bundle: an atomic
// exchange first, then two renames with a way back, then the privileged move.
// The new bundle is on the disk before any of them, and the old one is
// removed only after the move itself is on the disk.
#include "platform/updater/detail/install.h"

#include "platform/updater/detail/unpack.h"
#include "platform/updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::updater {
namespace detail {
namespace {

namespace fs = std::filesystem;

std::string system_error_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

bool is_permission(std::error_code error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::optional<dev_t> device_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return status.st_dev;
}

// A fresh directory named from `prefix` inside `parent`.
std::expected<fs::path, std::string> fresh_directory(const fs::path& parent,
                                                     std::string_view prefix) {
  std::string pattern = (parent / prefix).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(system_error_text(errno));
  }
  return fs::path(pattern);
}

// Removes the temporary directories when the installation ends, except one
// that has to keep the previous bundle.
class TemporaryDirectories {
public:
  TemporaryDirectories() = default;
  TemporaryDirectories(const TemporaryDirectories&) = delete;
  TemporaryDirectories& operator=(const TemporaryDirectories&) = delete;
  ~TemporaryDirectories() {
    for (const auto& directory : directories_) {
      if (directory != kept_) {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
      }
    }
  }
  void add(fs::path directory) { directories_.push_back(std::move(directory)); }
  void keep(fs::path directory) { kept_ = std::move(directory); }

private:
  std::vector<fs::path> directories_;
  fs::path kept_;
};

// "{name} (previous version){.extension}" next to the bundle, then in the home
// folder, else wherever the backup already is.
fs::path keep_previous(BundleMoves& moves, const fs::path& bundle, const fs::path& backup,
                       const fs::path& home, TemporaryDirectories& temporary) {
  const auto name = bundle.stem().string() + " (previous version)" + bundle.extension().string();
  for (const auto& place : {bundle.parent_path(), home}) {
    if (place.empty()) {
      continue;
    }
    const auto target = place / name;
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) {
      continue;
    }
    if (!moves.rename(backup, target)) {
      return target;
    }
  }
  temporary.keep(backup.parent_path());
  return backup;
}

// Runs `work` on a descriptor of the directory, opened for reading.
template <class F> std::error_code with_directory(const fs::path& directory, F work) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return {errno, std::system_category()};
  }
  std::error_code error;
  if (work(fd) != 0) {
    error = {errno, std::system_category()};
  }
  ::close(fd);
  return error;
}

} // namespace

// One syncfs writes the whole new tree, its files and directories, in a single
// pass, as `sync` would, and reports a write-back error (EIO, ENOSPC) of any
// of them; it is much faster than an fsync per file of a large bundle.
std::error_code BundleMoves::sync_volume_impl(const fs::path& path) {
  return with_directory(path, [](int fd) { return ::syncfs(fd); });
}

std::error_code BundleMoves::sync_directory_impl(const fs::path& directory) {
  return with_directory(directory, [](int fd) { return ::fsync(fd); });
}

std::expected<fs::path, std::string> working_area(const fs::path& bundle,
                                                  const fs::path& temp_directory) {
  struct stat bundle_status {};
  if (::stat(bundle.c_str(), &bundle_status) != 0) {
    return std::unexpected(system_error_text(errno));
  }
  fs::path temp = temp_directory;
  if (temp.empty()) {
    std::error_code error;
    temp = fs::temp_directory_path(error);
  }
  if (!temp.empty() && device_of(temp) == bundle_status.st_dev) {
    return temp;
  }
  if (device_of(bundle.parent_path()) == bundle_status.st_dev) {
    return bundle.parent_path();
  }
  return std::unexpected(std::string(not_same_mount));
}

std::uint64_t unpack_limit(const fs::path& area, std::uint64_t limit, FreeSpace free_space) {
  if (free_space == FreeSpace::Ignored) {
    return limit;
  }
  struct statvfs volume {};
  if (::statvfs(area.c_str(), &volume) != 0) {
    return limit;
  }
  // The margin keeps the rest of the system working when the update fills
  // the disk: 64 MiB, or a twentieth of a small volume.
  const std::uint64_t size = std::uint64_t{volume.f_blocks} * volume.f_frsize;
  const std::uint64_t free = std::uint64_t{volume.f_bavail} * volume.f_frsize;
  const std::uint64_t margin = std::min(std::uint64_t{64} << 20, size / 20);
  return std::min(limit, free > margin ? free - margin : 0);
}

std::error_code BundleMoves::exchange_impl(const fs::path& first, const fs::path& second) {
  return exchange_paths(first, second);
}

std::error_code BundleMoves::rename_impl(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

std::expected<void, std::string> BundleMoves::privileged_swap_impl(const fs::path& bundle,
                                                                   const fs::path& new_bundle,
                                                                   const fs::path& backup) {
  return system_privileged_swap(bundle, new_bundle, backup);
}

std::expected<void, std::string> install_bundle(const fs::path& installed, const fs::path& package,
                                                const InstallContext& context) {
  BundleMoves system_moves;
  BundleMoves& moves = context.moves != nullptr ? *context.moves : system_moves;
  // "/Applications/App.app/" names the same bundle as "/Applications/App.app".
  std::error_code absolute_error;
  auto bundle = fs::absolute(installed, absolute_error).lexically_normal();
  if (absolute_error) {
    return std::unexpected(absolute_error.message());
  }
  if (!bundle.has_filename() && bundle.has_parent_path()) {
    bundle = bundle.parent_path();
  }

  // The installed bundle's status, and a working area on its device, so that
  // every move is a rename.
  auto area = working_area(bundle, context.temp_directory);
  if (!area) {
    return std::unexpected(area.error());
  }

  // 3. Two fresh directories.
  TemporaryDirectories temporary;
  auto new_directory = fresh_directory(*area, ".update-new");
  if (!new_directory) {
    return std::unexpected(new_directory.error());
  }
  temporary.add(*new_directory);
  auto backup_directory = fresh_directory(*area, ".update-backup");
  if (!backup_directory) {
    return std::unexpected(backup_directory.error());
  }
  temporary.add(*backup_directory);
  // libarchive refuses to write through symbolic links, so the directory is
  // named without any (the temporary directory itself may be one).
  std::error_code canonical_error;
  const auto new_bundle = fs::canonical(*new_directory, canonical_error);
  if (canonical_error) {
    return std::unexpected(canonical_error.message());
  }
  const auto backup = *backup_directory / "current_app";

  const UnpackOptions options{
      .size_limit = unpack_limit(*area, context.size_limit, context.free_space),
      .write_fault = context.write_fault,
  };
  if (auto unpacked = unpack(package, new_bundle, options); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  if (::chmod(new_bundle.c_str(), 0755) != 0) {
    return std::unexpected(system_error_text(errno));
  }
  // Nothing moves before every file of the new bundle is on the disk: a power
  // cut after the exchange must find whole files, not empty ones.
  if (const auto flushed = moves.sync_volume(new_bundle); flushed) {
    return std::unexpected("couldn't write the new bundle to the disk: " + flushed.message());
  }

  // Replace, in three tiers.
  std::expected<void, std::string> replaced;
  bool needs_privilege = false;
  const auto exchanged = moves.exchange(bundle, new_bundle);
  if (!exchanged) {
    replaced = {};
  } else if (is_permission(exchanged)) {
    needs_privilege = true;
  } else if (auto moved_away = moves.rename(bundle, backup); moved_away) {
    if (is_permission(moved_away)) {
      needs_privilege = true;
    } else {
      replaced = std::unexpected(moved_away.message());
    }
  } else if (auto moved_in = moves.rename(new_bundle, bundle); moved_in) {
    // Put the old bundle back before anything else.
    const auto restored = moves.rename(backup, bundle);
    if (is_permission(moved_in) && !restored) {
      needs_privilege = true;
    } else {
      replaced = std::unexpected(moved_in.message());
    }
  }
  if (needs_privilege) {
    if (auto swapped = moves.privileged_swap(bundle, new_bundle, backup); swapped) {
      replaced = {};
    } else {
      replaced = std::unexpected(std::string(privileged_move_failed));
    }
  }

  // The move itself reaches the disk before the old bundle is removed with the
  // temporary directories (the privileged tier leaves it to the system).
  const auto parent = bundle.parent_path();
  if (replaced) {
    // Mark the bundle as changed; the result does not matter.
    (void)::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
    if (const auto flushed = moves.sync_directory(parent); flushed) {
      // The new bundle is in place; only its entry may not be on the disk
      // yet. Keep the old one in the temporary area rather than lose both.
      temporary.keep(*new_directory);
      return std::unexpected("the new bundle is in place, but its folder couldn't be written "
                             "to the disk: " +
                             flushed.message());
    }
    return {};
  }
  (void)moves.sync_directory(parent);

  // If the old bundle is neither in place nor back, keep it where the user
  // can find it.
  std::error_code error;
  const bool installed_empty = !fs::exists(fs::symlink_status(bundle, error));
  const bool backup_exists = fs::exists(fs::symlink_status(backup, error));
  if (installed_empty && backup_exists) {
    fs::path home = context.home;
    if (home.empty()) {
      if (const char* value = std::getenv("HOME"); value != nullptr) {
        home = value;
      }
    }
    const auto kept = keep_previous(moves, bundle, backup, home, temporary);
    return std::unexpected(
        "failed to install the update and to restore the previous app, which was left at " +
        kept.string());
  }
  return replaced;
}

} // namespace detail

std::expected<void, std::string> install(const Update& update,
                                         const std::filesystem::path& package) {
  return detail::install_bundle(update.bundle_path, package);
}

} // namespace platform::updater
