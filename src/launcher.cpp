// The program that the desktop and the user start. Before any GUI library is
// loaded it decides whether this launch only hands its command line to the
// running instance and ends; otherwise it becomes the running instance and
// runs the window program in its place (the same process), passing the
// listening socket on, so that launches in between wait in its queue.
#include "platform/single_instance/single_instance.h"
#include "src/identifier.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace single_instance = platform::single_instance;

// The window program lies beside this one, named after it with "-gui".
std::string window_program() {
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) {
    return {};
  }
  self.resize(static_cast<std::size_t>(length));
  return self + "-gui";
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Any failure on the way leaves the decision to the window program, whose
  // single-instance service makes it again.
  if (const auto path =
          single_instance::socket_path(vantorine::app_identifier, single_instance::this_user())) {
    auto decision = single_instance::decide(*path, single_instance::this_launch(args));
    if (std::holds_alternative<single_instance::HandedOff>(decision)) {
      return 0;
    }
    if (auto* listener = std::get_if<single_instance::Listener>(&decision)) {
      (void)std::move(*listener).pass_on(single_instance::passed_socket_name);
    }
  }
  const std::string program = window_program();
  ::execv(program.c_str(), argv);
  std::fprintf(stderr, "Vantorine can't start: couldn't run %s: %s\n", program.c_str(),
               std::strerror(errno));
  return 101;
}
