// The application's links as a command line brings them: the input is the
// arguments, separated by NUL bytes, the program's path first. A link that is
// taken is in the app's scheme; a page it opens, resolved against the site,
// stays on the site's origin and is one of the application's pages; a sign-in
// it brings keeps within its bounds. Each argument is also tried as a page
// path on its own.
#include "platform/text/utf8.h"
#include "src/links.h"
#include "tests/fuzz/property.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace url = platform::url;

namespace {

constexpr std::string_view scheme = "vantorine";

const std::vector<url::Url>& sites() {
  static const auto list = [] {
    std::vector<url::Url> out;
    for (const char* text :
         {"https://app.vantorine.com/", "http://127.0.0.1:47831/", "https://[::1]:8443/"}) {
      out.push_back(*url::parse(text));
    }
    return out;
  }();
  return list;
}

// What showing the page does with the path: resolve it against the site.
void check_page(std::string_view path) {
  if (!vantorine::is_app_page(path)) {
    return;
  }
  for (const auto& site : sites()) {
    const auto resolved = url::parse(path, &site);
    fuzz::require(resolved.has_value(), "an app page resolves against the site");
    fuzz::require(resolved->origin().same_origin(site.origin()),
                  "an app page stays on the site's origin");
    fuzz::require(vantorine::is_app_path(resolved->pathname()),
                  "an app page is an app path after resolution");
    const std::string again = resolved->pathname() + resolved->search() + resolved->hash();
    fuzz::require(vantorine::is_app_page(again), "a resolved app page is still one");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::text(data, size);
  while (true) {
    const auto cut = rest.find('\0');
    args.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 1);
  }
  for (const auto& arg : args) {
    check_page(arg);
  }

  const auto link = vantorine::link_in_args(args, scheme);
  if (!link) {
    return 0;
  }
  fuzz::require(args.size() == 2 && link->scheme == scheme && platform::text::is_utf8(args[1]),
                "a link is the one UTF-8 argument in the app's scheme");
  const auto again = url::parse(link->href());
  fuzz::require(again && again->href() == link->href(), "a link's address reads back");

  const auto meaning = vantorine::deep_link(*link, scheme);
  if (!meaning) {
    return 0;
  }
  fuzz::require(vantorine::deep_link(*again, scheme) == meaning,
                "a link means the same once written again");
  if (const auto* page = std::get_if<vantorine::DeepLink::Open>(&meaning->value)) {
    fuzz::require(vantorine::is_app_page(page->path), "a link opens only app pages");
    check_page(page->path);
  } else {
    const auto& auth = std::get<vantorine::DeepLink::Auth>(meaning->value);
    fuzz::require(!auth.code.empty() && auth.code.size() <= vantorine::max_code_bytes,
                  "a sign-in code is 1 to 32 bytes");
    fuzz::require(auth.state.size() >= vantorine::min_state_length &&
                      auth.state.size() <= vantorine::max_state_length &&
                      std::ranges::all_of(auth.state,
                                          [](char c) {
                                            return (c >= 'a' && c <= 'z') ||
                                                   (c >= 'A' && c <= 'Z') ||
                                                   (c >= '0' && c <= '9') || c == '-' || c == '_';
                                          }),
                  "a sign-in state is 32 to 128 letters, digits, \"-\" or \"_\"");
  }
  return 0;
}
