# Release packages, made with CPack from the build tree:
#   Linux build:            cpack -G DEB  -> talvorn_<version>_amd64.deb (talvorn in /usr/bin, the guide in
#                                            /usr/share/doc/talvorn, Depends from dpkg-shlibdeps, Recommends adb)
#   Windows (MinGW) build:  cpack -G ZIP  -> talvorn-<version>-win64.zip (talvorn.exe, the batch start
#                                            file talvorn-batch.cmd and the guide)
# scripts/package.sh makes both; tests/packaging/check_packages.py checks what they hold.

include(GNUInstallDirs)

set(TALVORN_GUIDE "${PROJECT_SOURCE_DIR}/docs/guide-zh.md")
set(TALVORN_PACKAGE_MAINTAINER "Talvorn <support@talvorn.com>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME "talvorn")
set(CPACK_PACKAGE_VENDOR "Talvorn")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TALVORN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Talvorn student phone setup assistant")
# Kept to short lines: dpkg shows the extended description as it is written.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A console assistant for parents and teachers that prepares a student's"
  "Android phone for the Talvorn service over USB, through adb: it installs"
  "or updates the student app, restarts it, makes it the phone's device owner"
  "once the operator confirms, and prints a check-list."
  "The dialogue is in Chinese; the operator's guide is in /usr/share/doc/talvorn.")
set(CPACK_STRIP_FILES TRUE)
# Installed files only; source packages are not made.
set(CPACK_SOURCE_GENERATOR "")

# Copies text file `src` to `dst` with CRLF line ends, `prefix` (bytes) in front.
function(talvorn_windows_text src dst prefix)
  file(READ "${src}" _text)
  string(REPLACE "\r\n" "\n" _text "${_text}")
  string(REPLACE "\n" "\r\n" _text "${_text}")
  file(WRITE "${dst}" "${prefix}${_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
endfunction()

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  # A flat folder to unzip and double-click.
  install(TARGETS talvorn RUNTIME DESTINATION .)
  # Older Notepad shows LF-only text on one line and may guess the wrong encoding without a BOM,
  # so the Windows copy of the guide gets CRLF line ends and a UTF-8 BOM, as a .txt to open with a double-click.
  string(ASCII 239 187 191 _utf8_bom)
  talvorn_windows_text("${TALVORN_GUIDE}" "${PROJECT_BINARY_DIR}/guide-zh.txt" "${_utf8_bom}")
  install(FILES "${PROJECT_BINARY_DIR}/guide-zh.txt" DESTINATION .)
  # Double-click to start a batch. cmd.exe wants CRLF, and reads the file in the OEM code page:
  # the script is ASCII and has no BOM.
  talvorn_windows_text("${PROJECT_SOURCE_DIR}/res/windows/talvorn-batch.cmd"
                       "${PROJECT_BINARY_DIR}/talvorn-batch.cmd" "")
  install(FILES "${PROJECT_BINARY_DIR}/talvorn-batch.cmd" DESTINATION .)

  set(CPACK_GENERATOR "ZIP")
  set(CPACK_PACKAGE_FILE_NAME "talvorn-${PROJECT_VERSION}-win64")
else()
  install(TARGETS talvorn RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${TALVORN_GUIDE}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The program finds adb on the PATH first; Debian's own adb saves a download and brings the udev rules.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "adb")
endif()

include(CPack)

# The .deb check is cheap once the program is built; the Windows zip is checked by scripts/package.sh
# (or by hand: check_packages.py --zip <file>) because it needs the cross build.
if(TALVORN_TESTS AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME packaging_deb
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/packaging/check_packages.py
            --cpack-deb ${PROJECT_BINARY_DIR})
  set_tests_properties(packaging_deb PROPERTIES TIMEOUT 300)
endif()
