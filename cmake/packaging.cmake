# Release packages, made with CPack from the build tree:
#   Linux build:            cpack -G DEB  -> talvorn_<version>_amd64.deb (talvorn in /usr/bin, its manual page,
#                                            the guide as Markdown and HTML, copyright and changelog in
#                                            /usr/share/doc/talvorn; Depends from dpkg-shlibdeps, Recommends adb)
#   Windows (MinGW) build:  cpack -G ZIP  -> talvorn-<version>-win64.zip (talvorn.exe, the batch start file
#                                            talvorn-batch.cmd, the guide as HTML, and the
#                                            licence texts of what is linked into talvorn.exe)
# scripts/package.sh makes them; tests/packaging/check_packages.py checks what they hold (lintian included).

include(GNUInstallDirs)

set(TALVORN_GUIDE "${PROJECT_SOURCE_DIR}/docs/guide-zh.md")
set(TALVORN_PACKAGE_MAINTAINER "Talvorn <support@talvorn.com>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME "talvorn")
set(CPACK_PACKAGE_VENDOR "Talvorn")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TALVORN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "setup assistant for students' Android phones (Talvorn service)")
# Kept to short lines: dpkg shows the extended description as it is written.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A console assistant for parents and teachers that prepares a student's"
  "Android phone for the Talvorn service over USB, through adb: it installs"
  "or updates the student app, restarts it, makes it the phone's device owner"
  "once the operator confirms, and prints a check-list."
  "The dialogue is in Chinese; the operator's guide is in /usr/share/doc/talvorn.")
# The Windows link strips talvorn.exe already; stripping it again would stamp a new time in it.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(CPACK_STRIP_FILES TRUE)
endif()
# Folders the install makes are the same whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The guide's HTML page, rendered from the Markdown (the one source) with Debian's
# python3-markdown and python3-pymdownx; they live in the system's Python, whatever python3
# comes first.
find_program(TALVORN_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(TALVORN_GUIDE_HTML "${PROJECT_BINARY_DIR}/guide-zh.html")
add_custom_command(OUTPUT "${TALVORN_GUIDE_HTML}"
  COMMAND "${TALVORN_SYSTEM_PYTHON}" "${PROJECT_SOURCE_DIR}/packaging/render_guide.py"
          "${TALVORN_GUIDE}" "${TALVORN_GUIDE_HTML}"
  DEPENDS "${TALVORN_GUIDE}" "${PROJECT_SOURCE_DIR}/packaging/render_guide.py"
  COMMENT "Rendering the operator's guide as HTML" VERBATIM)
add_custom_target(guide_html ALL DEPENDS "${TALVORN_GUIDE_HTML}")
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
  # Double-click to start a batch. cmd.exe wants CRLF, and reads the file in the OEM code page:
  # the script is ASCII and has no BOM.
  talvorn_windows_text("${PROJECT_SOURCE_DIR}/res/windows/talvorn-batch.cmd"
                       "${PROJECT_BINARY_DIR}/talvorn-batch.cmd" "")
  install(FILES "${PROJECT_BINARY_DIR}/talvorn-batch.cmd" DESTINATION .)
  # The guide opens in the browser with a double-click.
  install(FILES "${TALVORN_GUIDE_HTML}" DESTINATION .)
  # The notices that every copy of talvorn.exe must carry, from the static library cache
  # (scripts/build-windows-deps.sh). Older Notepad shows LF-only text on one line and may guess
  # the wrong encoding without a BOM, so the copies get CRLF line ends and a UTF-8 BOM.
  set(TALVORN_LICENSES_DIR "" CACHE PATH "Licence texts of the libraries linked into talvorn.exe")
  set(_talvorn_licenses curl libzip nghttp2 zlib nlohmann-json mingw-w64-runtime)
  if(TALVORN_LICENSES_DIR)
    string(ASCII 239 187 191 _utf8_bom)
    foreach(_name IN LISTS _talvorn_licenses)
      set(_src "${TALVORN_LICENSES_DIR}/${_name}.txt")
      if(NOT EXISTS "${_src}")
        message(FATAL_ERROR "${_src} is missing: rebuild the library cache (scripts/build-windows-deps.sh)")
      endif()
      talvorn_windows_text("${_src}" "${PROJECT_BINARY_DIR}/licenses/${_name}.txt" "${_utf8_bom}")
      install(FILES "${PROJECT_BINARY_DIR}/licenses/${_name}.txt" DESTINATION licenses)
    endforeach()
  endif()

  set(CPACK_GENERATOR "ZIP")
  set(CPACK_PACKAGE_FILE_NAME "talvorn-${PROJECT_VERSION}-win64")
else()
  install(TARGETS talvorn RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${TALVORN_GUIDE}" "${TALVORN_GUIDE_HTML}" "${PROJECT_SOURCE_DIR}/packaging/deb/copyright"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  # Debian keeps a native package's changelog and the manual page compressed, without a
  # time stamp in the gzip header.
  configure_file("${PROJECT_SOURCE_DIR}/docs/talvorn.1.in" "${PROJECT_BINARY_DIR}/talvorn.1" @ONLY)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/talvorn.1.gz"
    COMMAND gzip -9nf -k "${PROJECT_BINARY_DIR}/talvorn.1"
    DEPENDS "${PROJECT_BINARY_DIR}/talvorn.1" VERBATIM)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/changelog.gz"
    COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/packaging/deb/changelog" > "${PROJECT_BINARY_DIR}/changelog.gz"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/deb/changelog")
  add_custom_target(deb_docs ALL DEPENDS "${PROJECT_BINARY_DIR}/talvorn.1.gz" "${PROJECT_BINARY_DIR}/changelog.gz")
  install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  install(FILES "${PROJECT_BINARY_DIR}/talvorn.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The program finds adb on the PATH first: Debian's own adb saves a download, and the udev rules
  # let a user who is not root reach the phone.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "adb, android-sdk-platform-tools-common")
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
