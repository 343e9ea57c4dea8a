// The updater against the standard tools, side by side in one run:
//   verify  a 256 MiB package in memory   vs  minisign -Vm on the same file
//   install a ~280 MiB bundle (3,000 files) vs  tar xzf into a fresh folder
//     (and, as a second row, over a whole old bundle vs tar xzf then rm -rf)
//   peak memory of the verify (the package plus at most 16 MiB)
// Fixtures are made at run time in a temporary folder and removed afterwards.
//
//   updater_bench [--runs N] [--dir DIR]
//
// DIR (default: the system's temporary directory) must be on one device; the
// benchmark needs `minisign` and `tar` on the PATH.
#include "platform/updater/detail/install.h"
#include "platform/updater/updater.h"
#include "release.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "updater_bench: failed: " << command << '\n';
    std::exit(1);
  }
}

std::vector<std::byte> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::byte> bytes(fs::file_size(path));
  std::size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const auto got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (done != bytes.size()) {
    std::cerr << "updater_bench: couldn't read " << path << '\n';
    std::exit(1);
  }
  return bytes;
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string base64_of(std::string_view text) {
  return platform::minisign::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

struct Row {
  std::string what;
  double ours;
  double theirs;
  std::string reference;
  std::string goal;
};

// A bundle of `files` files, about `total` bytes, of which about 27% is random
// so that gzip brings it to roughly 80 MiB.
void make_bundle(const fs::path& bundle, std::size_t files, std::size_t total) {
  std::mt19937_64 random(42);
  const std::string text =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
      "incididunt ut labore et dolore magna aliqua. ";
  std::vector<char> buffer;
  for (std::size_t i = 0; i < files; ++i) {
    // Sizes from a few bytes to a few MiB, averaging total / files.
    const auto average = total / files;
    const std::size_t size = i % 100 == 0 ? average * 20 : (average * (i % 7 + 1)) / 5;
    buffer.resize(size);
    const std::size_t random_part = size * 27 / 100;
    for (std::size_t j = 0; j < random_part; j += 8) {
      const auto value = random();
      std::memcpy(buffer.data() + j, &value, std::min<std::size_t>(8, random_part - j));
    }
    for (std::size_t j = random_part; j < size; ++j) {
      buffer[j] = text[j % text.size()];
    }
    const auto path = bundle / "Contents" / ("dir" + std::to_string(i % 40)) /
                      ("file" + std::to_string(i) + ".bin");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(size));
  }
}

std::size_t tree_size(const fs::path& root) {
  std::size_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) {
      total += item.file_size();
    }
  }
  return total;
}

// Runs the verify in a child process and gives its peak resident memory in bytes.
long verify_peak_memory(const fs::path& package, const platform::updater::Update& update) {
  const pid_t child = ::fork();
  if (child == 0) {
    const auto bytes = read_file(package);
    const bool ok = platform::updater::verify_package(update, bytes).has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "updater_bench: the verify failed in the child\n";
    std::exit(1);
  }
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss * 1024;
}

} // namespace

int main(int argc, char** argv) {
  int runs = 5;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::string_view(argv[i]) == "--dir") {
      base = argv[i + 1];
    }
  }
  std::string pattern = (base / "updater-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  std::vector<Row> rows;

  // The memory figure comes first, from a fresh child, before this process
  // has grown.
  std::cerr << "making a 256 MiB package and a key pair...\n";
  const auto package_path = dir / "package.bin";
  {
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 random(7);
    std::ofstream out(package_path, std::ios::binary);
    for (int mib = 0; mib < 256; ++mib) {
      for (std::size_t j = 0; j < chunk.size(); j += 8) {
        const auto value = random();
        std::memcpy(chunk.data() + j, &value, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  run_or_die("cd " + quoted(dir) + " && minisign -G -W -p key.pub -s key.sec >/dev/null");
  run_or_die("cd " + quoted(dir) +
             " && minisign -S -s key.sec -m package.bin -t version:1.0.0 >/dev/null");
  platform::updater::Update update;
  update.version = "1.0.0";
  update.pubkey = base64_of(read_text(dir / "key.pub"));
  update.signature = base64_of(read_text(dir / "package.bin.minisig"));
  update.require_signed_version = true;

  const auto package_size = static_cast<long>(fs::file_size(package_path));
  const long peak = verify_peak_memory(package_path, update);

  {
    const auto package = read_file(package_path);
    std::vector<double> ours;
    std::vector<double> theirs;
    const auto minisign = "minisign -Vq -m " + quoted(package_path) + " -p " +
                          quoted(dir / "key.pub") + " -x " + quoted(dir / "package.bin.minisig");
    for (int i = 0; i < runs; ++i) {
      ours.push_back(seconds_of([&] {
        if (!platform::updater::verify_package(update, package)) {
          std::cerr << "updater_bench: the verify failed\n";
          std::exit(1);
        }
      }));
      theirs.push_back(seconds_of([&] { run_or_die(minisign); }));
    }
    rows.push_back(
        {"verify 256 MiB (in memory)", median(ours), median(theirs), "minisign -Vm", "<= 1.05x"});
  }
  fs::remove(package_path);

  std::cerr << "making a bundle of 3,000 files...\n";
  const auto source = dir / "src/Bench.app";
  make_bundle(source, 3000, std::size_t{280} << 20);
  const auto bundle_bytes = tree_size(source);
  auto packed = vantorine::release::pack(source);
  if (!packed) {
    std::cerr << "updater_bench: " << packed.error() << '\n';
    return 1;
  }
  const auto tarball = dir / "bundle.tar.gz";
  std::ofstream(tarball, std::ios::binary)
      .write(reinterpret_cast<const char*>(packed->data()),
             static_cast<std::streamsize>(packed->size()));
  fs::remove_all(dir / "src");

  {
    const auto installed = dir / "Applications/Bench.app";
    const auto work = dir / "work";
    fs::create_directories(work);
    platform::updater::detail::InstallContext context{nullptr, work, dir};
    const auto install = [&] {
      if (auto done = platform::updater::detail::install_bundle(installed, *packed, context);
          !done) {
        std::cerr << "updater_bench: " << done.error() << '\n';
        std::exit(1);
      }
    };
    const auto tar_into = [&](const fs::path& folder) {
      fs::create_directories(folder);
      return "tar xzf " + quoted(tarball) + " -C " + quoted(folder);
    };
    // Every timed run starts after `sync`, so that neither side pays for the
    // other's writing or deleting (this disk discards freed blocks at commit).
    char what[96];
    std::snprintf(what, sizeof what, "install %.0f MiB, 3000 files (%.0f MiB gz)",
                  static_cast<double>(bundle_bytes) / (1 << 20),
                  static_cast<double>(packed->size()) / (1 << 20));
    {
      // Over an empty bundle, as tar writes into a fresh folder.
      std::vector<double> ours;
      std::vector<double> theirs;
      for (int i = 0; i < runs; ++i) {
        fs::remove_all(installed);
        fs::create_directories(installed / "Contents");
        run_or_die("sync");
        ours.push_back(seconds_of(install));
        const auto fresh = dir / "tar-fresh";
        const auto command = tar_into(fresh);
        run_or_die("sync");
        theirs.push_back(seconds_of([&] { run_or_die(command); }));
        fs::remove_all(fresh);
      }
      rows.push_back({what, median(ours), median(theirs), "tar xzf", "<= 1.0x"});
    }
    {
      // Over a whole bundle of the same size, whose removal is then part of
      // the work; tar's side removes an old copy the same way.
      std::vector<double> ours;
      std::vector<double> theirs;
      const auto old_copy = dir / "tar-old";
      run_or_die(tar_into(old_copy));
      for (int i = 0; i < runs; ++i) {
        run_or_die("sync");
        ours.push_back(seconds_of(install));
        const auto fresh = dir / "tar-fresh";
        const auto command = tar_into(fresh) + " && rm -rf " + quoted(old_copy);
        run_or_die("sync");
        theirs.push_back(seconds_of([&] { run_or_die(command); }));
        fs::rename(fresh, old_copy);
      }
      rows.push_back({"  the same over a whole old bundle", median(ours), median(theirs),
                      "tar xzf; rm -rf", "(info, noisy)"});
    }
  }
  fs::remove_all(dir);

  std::printf("\n%-44s %10s %10s %8s  %-16s %s\n", "benchmark (median of runs)", "ours s",
              "theirs s", "ratio", "reference", "goal");
  for (const auto& row : rows) {
    std::printf("%-44s %10.3f %10.3f %7.2fx  %-16s %s\n", row.what.c_str(), row.ours, row.theirs,
                row.ours / row.theirs, row.reference.c_str(), row.goal.c_str());
  }
  const double over = static_cast<double>(peak - package_size) / (1 << 20);
  std::printf("%-44s %9.1f MiB over the package (peak %.1f MiB)   goal: <= 16 MiB over\n",
              "verify peak memory", over, static_cast<double>(peak) / (1 << 20));
  std::printf("runs: %d\n", runs);
  return 0;
}
