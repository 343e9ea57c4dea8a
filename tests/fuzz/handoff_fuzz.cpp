// The running instance's reading of a later launch's message: any bytes a
// local peer sends, through the message reader, into the search for an
// application link and its meaning. Nothing may crash, what the reader
// accepts must be what the sender would have written, and a page that a link
// opens is an application page once resolved ("/sign-in\\x" is "/sign-in/x").
#include "platform/single_instance/single_instance.h"
#include "src/links.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace single_instance = platform::single_instance;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto launch = single_instance::decode(message);
  if (!launch) {
    return 0;
  }
  if (launch->arguments.empty()) {
    std::abort();
  }
  // With the separator present, writing the launch again gives the same bytes.
  if (message.find(std::string_view("\0\0", 2)) != std::string_view::npos &&
      single_instance::encode(launch->working_directory, launch->arguments) != message) {
    std::abort();
  }
  if (const auto link = vantorine::link_in_args(launch->arguments, "vantorine")) {
    if (link->scheme != "vantorine") {
      std::abort();
    }
    if (const auto meaning = vantorine::deep_link(*link, "vantorine")) {
      if (const auto* page = std::get_if<vantorine::DeepLink::Open>(&meaning->value);
          page != nullptr && !vantorine::is_app_page(page->path)) {
        std::abort();
      }
    }
  }
  return 0;
}
