# Install-time part of the installation: the desktop entry with the
# launcher's absolute path, the link in bin/, and the registration. Runs inside
# cmake_install.cmake, which gives CMAKE_INSTALL_PREFIX and the manifest.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(launcher "${CMAKE_INSTALL_PREFIX}/lib/${VANTORINE_BUNDLE_NAME}/vantorine")

# The Exec key: "%" doubles; a path with characters that the desktop entry
# rules reserve is quoted, with "\\", "\"", "`" and "$" escaped. Plain paths
# stay unquoted, since some launchers (xdg-open among them) read no quotes.
string(REPLACE "%" "%%" quoted "${launcher}")
if(NOT quoted MATCHES "^[A-Za-z0-9_./+,:@%=-]+$")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  foreach(special "\"" "`" "$")
    string(REPLACE "${special}" "\\${special}" quoted "${quoted}")
  endforeach()
  set(quoted "\"${quoted}\"")
endif()
file(READ "${VANTORINE_SOURCE}/packaging/${VANTORINE_DESKTOP_ENTRY}" entry)
string(REPLACE "Exec=vantorine " "Exec=${quoted} " entry "${entry}")
set(entry_file "${root}/share/applications/${VANTORINE_DESKTOP_ENTRY}")
message(STATUS "Installing: ${entry_file}")
file(WRITE "${entry_file}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry_file}")

set(link "${root}/bin/vantorine")
message(STATUS "Installing: ${link}")
file(MAKE_DIRECTORY "${root}/bin")
file(REMOVE "${link}")
file(CREATE_LINK "../lib/${VANTORINE_BUNDLE_NAME}/vantorine" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")

if("$ENV{DESTDIR}" STREQUAL "")
  set(VANTORINE_PREFIX "${CMAKE_INSTALL_PREFIX}")
  include("${VANTORINE_SOURCE}/packaging/register.cmake")
endif()
