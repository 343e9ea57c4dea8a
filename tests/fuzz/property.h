// Shared by the fuzz targets: a property check that stops the run with the
// failing input kept, and the splitting of one input into several fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace fuzz {

// Ends the run when a property does not hold; libFuzzer then saves the input.
inline void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", property);
    __builtin_trap();
  }
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each `separator`, at most `count` fields (the last keeps
// the rest, separators and all); missing fields are empty.
inline std::vector<std::string_view> fields(std::string_view input, char separator,
                                            std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const auto cut = input.find(separator);
    if (cut == std::string_view::npos) {
      break;
    }
    out.push_back(input.substr(0, cut));
    input.remove_prefix(cut + 1);
  }
  out.push_back(input);
  out.resize(count);
  return out;
}

} // namespace fuzz
