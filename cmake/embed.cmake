# Writes a C++ source file that holds the bytes of INPUT as
# `std::string_view {NAME}()` in namespace vantorine::embedded.
# Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}.
#include <string_view>

namespace vantorine::embedded {

namespace {
constexpr char bytes[] = {
    ${bytes}};
} // namespace

std::string_view ${NAME}() { return {bytes, sizeof bytes}; }

} // namespace vantorine::embedded
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
