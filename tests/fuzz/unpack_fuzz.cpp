// Unpacking an update package into the new bundle's folder, in a private
// temporary directory. The input lists the archive's entries, one a line:
// a type letter ("f" file, "d" directory, "l" symbolic link, "h" hard link,
// "p" FIFO), three optional octal digits of mode, the path, and after a tab
// the file's data or the link's target. An input that begins with "RAW\n"
// is the tar stream itself. Whatever the archive holds, nothing outside the
// folder changes, no link in the folder leads out of it, and only files,
// directories and links are made.
#include "platform/updater/detail/unpack.h"
#include "tests/fuzz/property.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct Place {
  fs::path base;    // private to this process
  fs::path outside; // beside the new bundle, with a file that must stay as it is
  fs::path bundle;  // the folder the package unpacks into
  fs::path package;
};

const Place& place() {
  static const Place made = [] {
    // Memory-backed when the system has it: thousands of runs a minute make
    // and remove small trees, which a disk shared with builds makes slow.
    std::error_code no_shm;
    const fs::path temp = std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm", no_shm)
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = (temp / "fuzz-unpack-XXXXXX").string();
    fuzz::require(::mkdtemp(pattern.data()) != nullptr, "a private directory can be made");
    Place out{pattern, fs::path(pattern) / "apps", fs::path(pattern) / "apps" / "new", {}};
    out.package = out.base / "package.tar.gz";
    fs::create_directories(out.outside / "Old.app");
    std::ofstream(out.outside / "Old.app" / "file") << "old";
    // Stray relative writes would land here, where the check sees them.
    fuzz::require(::chdir(out.base.c_str()) == 0, "the private directory can be entered");
    std::atexit([] { fs::remove_all(place().base); });
    return out;
  }();
  return made;
}

// Everything under `root` except `skip`, by path: type, mode, size, links.
using Listing = std::map<std::string, std::string>;

void list(const fs::path& root, const fs::path& skip, Listing& out) {
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0 || root == skip) {
    return;
  }
  out[root.string()] = std::to_string(info.st_mode) + ' ' + std::to_string(info.st_size) + ' ' +
                       std::to_string(info.st_nlink) + ' ' + std::to_string(info.st_mtime);
  if (S_ISDIR(info.st_mode)) {
    for (const auto& entry : fs::directory_iterator(root)) {
      list(entry.path(), skip, out);
    }
  }
}

// Lets the owner into every directory below `root`, so that it can be read
// and removed whatever modes the archive gave.
void open_up(const fs::path& root) {
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return;
  }
  (void)::chmod(root.c_str(), 0700);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    open_up(entry.path());
  }
}

bool inside(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// Every entry of the new bundle is a file, a directory or a link, and every
// link, followed as the system follows it, stays inside.
void check_bundle(const fs::path& folder, const fs::path& real_folder) {
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(folder, error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    struct stat info {};
    fuzz::require(::lstat(entry->path().c_str(), &info) == 0, "an unpacked entry can be read");
    fuzz::require(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode),
                  "only files, directories and links are unpacked");
    if (S_ISLNK(info.st_mode)) {
      std::error_code loop;
      const auto target = fs::weakly_canonical(entry->path(), loop);
      if (!loop) {
        fuzz::require(target == real_folder || inside(target, real_folder),
                      "no link leads outside the new bundle");
      }
    }
  }
}

// Writes the archive the input describes to the package file, gzip-compressed.
bool write_package(std::string_view input, const fs::path& package) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 archive_write_free);
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  if (archive_write_open_filename(writer.get(), package.c_str()) != ARCHIVE_OK) {
    return false;
  }
  while (!input.empty()) {
    const auto newline = input.find('\n');
    std::string_view line = input.substr(0, newline);
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
    if (line.empty()) {
      continue;
    }
    const char type = line.front();
    line.remove_prefix(1);
    unsigned mode = type == 'd' ? 0755 : 0644;
    if (line.size() >= 3 && line.substr(0, 3).find_first_not_of("01234567") == line.npos) {
      mode =
          static_cast<unsigned>(std::strtoul(std::string(line.substr(0, 3)).c_str(), nullptr, 8));
      line.remove_prefix(3);
    }
    const auto tab = line.find('\t');
    const std::string path(line.substr(0, tab));
    const std::string_view value =
        tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);

    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_perm(entry.get(), mode);
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    std::string_view data;
    switch (type) {
    case 'd':
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      break;
    case 'l':
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), std::string(value).c_str());
      break;
    case 'h':
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_hardlink(entry.get(), std::string(value).c_str());
      break;
    case 'p':
      archive_entry_set_filetype(entry.get(), AE_IFIFO);
      break;
    default:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      data = value;
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    }
    if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN) {
      return false;
    }
    if (!data.empty()) {
      (void)archive_write_data(writer.get(), data.data(), data.size());
    }
  }
  return archive_write_close(writer.get()) == ARCHIVE_OK;
}

bool write_raw_package(std::string_view tar, const fs::path& package) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 archive_write_free);
  archive_write_set_format_raw(writer.get());
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  if (archive_write_open_filename(writer.get(), package.c_str()) != ARCHIVE_OK) {
    return false;
  }
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  archive_entry_set_pathname(entry.get(), "tar");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(tar.size()));
  if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
    return false;
  }
  (void)archive_write_data(writer.get(), tar.data(), tar.size());
  return archive_write_close(writer.get()) == ARCHIVE_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Place& at = place();
  const auto input = fuzz::text(data, size);
  const bool written = input.starts_with("RAW\n") ? write_raw_package(input.substr(4), at.package)
                                                  : write_package(input, at.package);
  if (!written) {
    fs::remove(at.package);
    return 0;
  }
  fs::create_directory(at.bundle);
  Listing before;
  list(at.base, at.bundle, before);

  platform::updater::detail::UnpackOptions options;
  options.size_limit = std::uint64_t{64} << 20;
  (void)platform::updater::detail::unpack(at.package, at.bundle, options);

  open_up(at.bundle);
  Listing after;
  list(at.base, at.bundle, after);
  fuzz::require(after == before, "nothing outside the new bundle changes");
  check_bundle(at.bundle, fs::canonical(at.bundle));

  fs::remove_all(at.bundle);
  fs::remove(at.package);
  return 0;
}
