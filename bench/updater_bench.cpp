// The updater against the standard tools, side by side in one run:
//   download + verify a 1 GiB package from a local HTTP server: peak memory
//     over the process's baseline (goal: at most 32 MiB)
//   verify  a 256 MiB package in memory   vs  minisign -Vm on the same file
//   install a ~280 MiB bundle (3,000 files), flushed to the disk,
//     vs  tar xzf into a fresh folder followed by sync (goal: at most 1.0x)
//     (and, as a second row, over a whole old bundle vs tar xzf; sync; rm -rf)
//   the same install for a real tree: the WebKitGTK libraries and
//     /usr/share/doc (binaries, symbolic links, thousands of small files)
// Fixtures are made at run time in a temporary folder and removed afterwards.
//
//   updater_bench [--runs N] [--dir DIR]
//
// DIR (default: the system's temporary directory) must be on one device; the
// benchmark needs `minisign`, `tar`, `cp` and `python3` on the PATH.
#include "platform/updater/detail/install.h"
#include "platform/updater/updater.h"
#include "release.h"

#include <fcntl.h>
#include <signal.h>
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

// Serves `folder` over plain HTTP on a free port from a child process; gives
// the process id and the port.
std::pair<pid_t, int> serve(const fs::path& folder) {
  const auto port_file = folder / "port";
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string script = "import http.server,functools,sys\n"
                               "class H(http.server.SimpleHTTPRequestHandler):\n"
                               "  def log_message(self,*a): pass\n"
                               "h=functools.partial(H,directory=sys.argv[1])\n"
                               "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
                               "open(sys.argv[2],'w').write(str(s.server_address[1]))\n"
                               "s.serve_forever()\n";
    ::execlp("python3", "python3", "-c", script.c_str(), folder.c_str(), port_file.c_str(),
             nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200 && read_text(port_file).empty(); ++i) {
    ::usleep(50000);
  }
  return {child, std::atoi(read_text(port_file).c_str())};
}

// Downloads and verifies in a child process; gives its peak resident memory
// before the download (the baseline) and after it, in bytes.
std::pair<long, long> download_peak_memory(const platform::updater::Update& update) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    std::exit(1);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long before = usage.ru_maxrss;
    auto package = platform::updater::download(update);
    if (!package) {
      std::cerr << "updater_bench: the download failed: " << package.error() << '\n';
      ::_exit(1);
    }
    ::getrusage(RUSAGE_SELF, &usage);
    const long figures[2] = {before * 1024, usage.ru_maxrss * 1024};
    (void)::write(pipe_fds[1], figures, sizeof figures);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long figures[2] = {0, 0};
  const auto got = ::read(pipe_fds[0], figures, sizeof figures);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::cerr << "updater_bench: the download failed in the child\n";
    std::exit(1);
  }
  return {figures[0], figures[1]};
}

// A real tree as a bundle: the WebKitGTK libraries and /usr/share/doc, with
// links that lead out of the tree left out (the updater refuses them).
void copy_real_tree(const fs::path& bundle) {
  fs::create_directories(bundle / "lib");
  fs::create_directories(bundle / "doc");
  run_or_die("cp -a /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1 "
             "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so* "
             "/usr/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so* " +
             quoted(bundle / "lib") + " 2>/dev/null; cp -a /usr/share/doc/. " +
             quoted(bundle / "doc"));
  run_or_die("find " + quoted(bundle) + " -type l \\( -lname '/*' -o -lname '../../*' \\) -delete");
  run_or_die("find " + quoted(bundle) + " ! -type f ! -type d ! -type l -delete");
}

struct InstallFigures {
  double ours;
  double theirs;
};

// The install, flush included, against tar xzf and sync into a fresh folder
// of the same volume, each after a sync of its own.
InstallFigures time_install(const fs::path& dir, const fs::path& tarball, int runs) {
  const auto installed = dir / "Applications/Bench.app";
  const auto work = dir / "work";
  fs::create_directories(work);
  platform::updater::detail::InstallContext context{nullptr, work, dir};
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(installed);
    fs::create_directories(installed / "Contents");
    run_or_die("sync");
    ours.push_back(seconds_of([&] {
      if (auto done = platform::updater::detail::install_bundle(installed, tarball, context);
          !done) {
        std::cerr << "updater_bench: " << done.error() << '\n';
        std::exit(1);
      }
    }));
    const auto fresh = dir / "tar-fresh";
    fs::create_directories(fresh);
    const auto command = "tar xzf " + quoted(tarball) + " -C " + quoted(fresh) + " && sync";
    run_or_die("sync");
    theirs.push_back(seconds_of([&] { run_or_die(command); }));
    fs::remove_all(fresh);
  }
  fs::remove_all(installed);
  return {median(ours), median(theirs)};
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

  // A 1 GiB package downloaded from a local server and verified as it
  // arrives, in a fresh child.
  std::cerr << "making a 1 GiB package and serving it...\n";
  const auto served = dir / "served";
  fs::create_directories(served);
  {
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 random(11);
    for (std::size_t j = 0; j < chunk.size(); j += 8) {
      const auto value = random();
      std::memcpy(chunk.data() + j, &value, 8);
    }
    std::ofstream out(served / "big.bin", std::ios::binary);
    for (int mib = 0; mib < 1024; ++mib) {
      chunk[0] = static_cast<char>(mib);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  run_or_die("cd " + quoted(served) +
             " && minisign -S -s ../key.sec -m big.bin -t version:1.0.0 >/dev/null");
  const auto [server, port] = serve(served);
  auto big_update = update;
  big_update.signature = base64_of(read_text(served / "big.bin.minisig"));
  big_update.download_url =
      platform::url::parse("http://127.0.0.1:" + std::to_string(port) + "/big.bin").value();
  big_update.bundle_path = dir;
  big_update.temp_directory = dir;
  const auto [download_baseline, download_peak] = download_peak_memory(big_update);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(served);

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
    char what[96];
    std::snprintf(what, sizeof what, "install %.0f MiB, 3000 files (%.0f MiB gz)",
                  static_cast<double>(bundle_bytes) / (1 << 20),
                  static_cast<double>(packed->size()) / (1 << 20));
    const auto figures = time_install(dir, tarball, runs);
    rows.push_back({what, figures.ours, figures.theirs, "tar xzf; sync", "<= 1.0x"});
  }
  fs::remove(tarball);

  std::cerr << "making a bundle of a real tree...\n";
  {
    const auto real = dir / "real/Real.app";
    copy_real_tree(real);
    const auto real_bytes = tree_size(real);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& item : fs::recursive_directory_iterator(real)) {
      ++entries;
    }
    auto real_packed = vantorine::release::pack(real);
    if (!real_packed) {
      std::cerr << "updater_bench: " << real_packed.error() << '\n';
      return 1;
    }
    std::ofstream(tarball, std::ios::binary)
        .write(reinterpret_cast<const char*>(real_packed->data()),
               static_cast<std::streamsize>(real_packed->size()));
    fs::remove_all(dir / "real");
    char what[96];
    std::snprintf(what, sizeof what, "install real tree %.0f MiB, %zu entries",
                  static_cast<double>(real_bytes) / (1 << 20), entries);
    const auto figures = time_install(dir, tarball, runs);
    rows.push_back({what, figures.ours, figures.theirs, "tar xzf; sync", "<= 1.0x"});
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
  std::printf("%-44s %9.1f MiB over the baseline (peak %.1f MiB)   goal: <= 32 MiB over\n",
              "download + verify 1 GiB peak memory",
              static_cast<double>(download_peak - download_baseline) / (1 << 20),
              static_cast<double>(download_peak) / (1 << 20));
  std::printf("runs: %d\n", runs);
  return 0;
}
