// Unpacking the update package. Depends on libarchive, reading the package file
// and writing through archive_write_disk with its secure flags. Decompression runs
// on a thread of its own, a few buffers ahead of the writing, so that inflating
// and writing files overlap as they do in a `tar xzf` pipeline.
#include "platform/updater/detail/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::updater::detail {
namespace {

struct ReadDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};

std::string error_of(archive* handle, std::string_view fallback) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? std::string(text) : std::string(fallback);
}

// The path's components without empty and "." ones, or nothing when it is
// absolute or climbs with "..".
std::optional<std::vector<std::string_view>> safe_components(std::string_view path) {
  if (path.starts_with('/')) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) {
      out += '/';
    }
    out += parts[i];
  }
  return out;
}

// A symbolic link at `depth` directories below the bundle's root stays inside
// when its target climbs no higher than the root and then only descends. The
// directories above the link are real ones (nothing is written through a
// link), so the climb is judged right by reading; a ".." after a name is not,
// since the name may be a link that leads elsewhere ("a/up/.." with "a/up" a
// link to the root is the root's parent).
bool link_stays_inside(std::size_t depth, std::string_view target) {
  if (target.empty() || target.starts_with('/')) {
    return false;
  }
  std::size_t climbs = 0;
  bool descended = false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const auto part = target.substr(0, slash);
    if (part == "..") {
      if (descended || ++climbs > depth) {
        return false;
      }
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    target.remove_prefix(slash + 1);
  }
  return true;
}

// Decompressed tar bytes handed from the inflating thread to the reader, in
// a fixed set of buffers so memory stays bounded.
struct Buffer {
  static constexpr std::size_t capacity = std::size_t{1} << 20;
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

class Pipe {
public:
  static constexpr std::size_t buffer_count = 4;

  Pipe() {
    for (std::size_t i = 0; i < buffer_count; ++i) {
      empty_.push_back(Buffer{std::make_unique_for_overwrite<char[]>(Buffer::capacity), 0});
    }
  }

  // Producer side. No buffer: the reader has stopped.
  std::optional<Buffer> take_empty() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !empty_.empty() || stopped_; });
    if (stopped_) {
      return std::nullopt;
    }
    auto buffer = std::move(empty_.front());
    empty_.pop_front();
    return buffer;
  }
  void put_full(Buffer buffer) {
    std::lock_guard lock(mutex_);
    full_.push_back(std::move(buffer));
    changed_.notify_all();
  }
  void finish(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  }

  // Reader side: the next bytes, empty at the end, or the producer's error.
  std::expected<std::span<const char>, std::string> next() {
    std::unique_lock lock(mutex_);
    if (current_.data) {
      empty_.push_back(std::move(current_));
      current_ = {};
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return !full_.empty() || finished_; });
    if (!full_.empty()) {
      current_ = std::move(full_.front());
      full_.pop_front();
      return std::span<const char>(current_.data.get(), current_.size);
    }
    if (error_) {
      return std::unexpected(*error_);
    }
    return std::span<const char>();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Buffer> empty_;
  std::deque<Buffer> full_;
  Buffer current_;
  bool finished_ = false;
  bool stopped_ = false;
  std::optional<std::string> error_;
};

// Inflates the gzip stream into the pipe.
void inflate_into(const std::filesystem::path& package, Pipe& pipe) {
  std::unique_ptr<archive, ReadDeleter> gzip(archive_read_new());
  if (!gzip) {
    pipe.finish("the archive reader could not be started");
    return;
  }
  archive_read_support_filter_gzip(gzip.get());
  archive_read_support_format_raw(gzip.get());
  archive_entry* entry = nullptr;
  constexpr std::size_t read_block = std::size_t{64} << 10;
  if (archive_read_open_filename(gzip.get(), package.c_str(), read_block) != ARCHIVE_OK ||
      archive_read_next_header(gzip.get(), &entry) != ARCHIVE_OK) {
    pipe.finish(error_of(gzip.get(), "the package could not be read"));
    return;
  }
  if (archive_filter_code(gzip.get(), 0) != ARCHIVE_FILTER_GZIP) {
    pipe.finish("Unrecognized archive format");
    return;
  }
  while (auto buffer = pipe.take_empty()) {
    const auto got = archive_read_data(gzip.get(), buffer->data.get(), Buffer::capacity);
    if (got < 0) {
      pipe.finish(error_of(gzip.get(), "the package could not be read"));
      return;
    }
    if (got == 0) {
      pipe.finish(std::nullopt);
      return;
    }
    buffer->size = static_cast<std::size_t>(got);
    pipe.put_full(*std::move(buffer));
  }
}

la_ssize_t read_from_pipe(archive* reader, void* user, const void** data) {
  auto next = static_cast<Pipe*>(user)->next();
  if (!next) {
    archive_set_error(reader, EIO, "%s", next.error().c_str());
    return -1;
  }
  *data = next->data();
  return static_cast<la_ssize_t>(next->size());
}

// Stops and joins the inflating thread however unpacking ends.
class Inflater {
public:
  explicit Inflater(std::filesystem::path package)
      : thread_([this, package = std::move(package)] { inflate_into(package, pipe_); }) {}
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    pipe_.stop();
    thread_.join();
  }
  Pipe& pipe() { return pipe_; }

private:
  Pipe pipe_;
  std::thread thread_;
};

} // namespace

std::expected<void, std::string> unpack(const std::filesystem::path& package,
                                        const std::filesystem::path& destination,
                                        const UnpackOptions& options) {
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) {
    return std::unexpected("the archive reader could not be started");
  }
  archive_read_support_format_tar(reader.get());
  // libarchive's own checks back ours up: no "..", and no writing through a
  // symbolic link that an earlier entry made. Times come from the archive.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::optional<Inflater> inflater;
  try {
    inflater.emplace(package);
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("the package could not be read: ") + error.what());
  }
  if (archive_read_open(reader.get(), &inflater->pipe(), nullptr, read_from_pipe, nullptr) !=
      ARCHIVE_OK) {
    return std::unexpected(error_of(reader.get(), "the package could not be read"));
  }

  // libarchive reports a failed write(2) of file data (ENOSPC, EIO) as a mere
  // warning, so on the writing side anything short of ARCHIVE_OK is a failure:
  // a bundle with one short file is a broken program.
  const auto write_failed = [&writer] {
    return std::unexpected(error_of(writer.get(), "an archive entry could not be written"));
  };
  const auto too_big = [&options] {
    return std::unexpected("the package unpacks to more than " +
                           std::to_string(options.size_limit >> 20) +
                           " MiB, more than the update may take on this disk");
  };
  constexpr std::uint64_t block = 4096;
  std::uint64_t budget = options.size_limit;
  std::size_t files = 0;

  const std::string root = destination.string();
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) {
      break;
    }
    if (status < ARCHIVE_WARN) {
      return std::unexpected(error_of(reader.get(), "the package could not be read"));
    }
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) {
      return std::unexpected("an archive entry has no readable path");
    }
    auto parts = safe_components(raw_path);
    if (!parts) {
      return std::unexpected(std::string("the archive entry ") + raw_path +
                             " leads outside the bundle");
    }
    // The first component is the archive's top-level directory.
    if (parts->size() < 2) {
      continue;
    }
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      auto target = safe_components(hardlink);
      if (!target || target->size() < 2) {
        return std::unexpected(std::string("the archive entry ") + raw_path + " links to " +
                               hardlink + ", outside the bundle");
      }
      const std::string target_path = root + '/' + join(*target, 1);
      // A hard link to a symbolic link is that link again, read from another
      // folder: "../.." one level deeper leads out.
      struct stat target_status {};
      if (::lstat(target_path.c_str(), &target_status) == 0 && !S_ISREG(target_status.st_mode)) {
        return std::unexpected(std::string("the archive entry ") + raw_path + " links to " +
                               hardlink + ", which is not a file");
      }
      archive_entry_set_hardlink(entry, target_path.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(parts->size() - 2, target)) {
        return std::unexpected(std::string("the archive entry ") + raw_path + " links to " +
                               (target != nullptr ? target : "") + ", outside the bundle");
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(std::string("the archive entry ") + raw_path +
                             " is neither a file, a directory nor a link");
    }
    archive_entry_set_pathname(entry, (root + '/' + join(*parts, 1)).c_str());

    // The size the header announces is charged before anything is written;
    // the data written is counted again below, so a header that lies gains
    // nothing.
    const bool has_data = archive_entry_size(entry) > 0 && hardlink == nullptr;
    const auto announced = has_data ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    const auto charge = entry_overhead + (announced + block - 1) / block * block;
    if (announced > budget || charge > budget) {
      return too_big();
    }
    budget -= charge;

    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return write_failed();
    }
    if (has_data) {
      if (options.write_fault) {
        if (const auto fault = options.write_fault(files); fault) {
          return std::unexpected("Write failed: " + fault.message());
        }
      }
      ++files;
      std::uint64_t written = 0;
      const void* data = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int read = archive_read_data_block(reader.get(), &data, &size, &offset);
        if (read == ARCHIVE_EOF) {
          break;
        }
        if (read < ARCHIVE_WARN) {
          return std::unexpected(error_of(reader.get(), "the package could not be read"));
        }
        written += size;
        if (written > announced) {
          return too_big();
        }
        const auto wrote = archive_write_data_block(writer.get(), data, size, offset);
        if (wrote != ARCHIVE_OK) {
          return write_failed();
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return write_failed();
    }
  }
  // Closing applies the directory modes and times that libarchive holds back
  // until the directories' contents are written.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected(error_of(writer.get(), "the bundle could not be finished"));
  }
  return {};
}

} // namespace platform::updater::detail
