# talvorn.exe runs elevated from wherever it was saved (a Downloads folder), and Windows takes a
# DLL the executable imports at start from the executable's own folder first, unless its name
# is one of the KnownDLLs. So every system DLL outside that list is delay-loaded: its calls go
# through an import library of the same name whose entries load the DLL on first use, after
# main has limited the search to the system folder (sys/windows/dll_search_windows.cpp). No
# call site changes, and a library that asks for -lcrypt32 (libcurl) gets the delayed one too.
#
# The delayed import libraries are made at configure time from MinGW-w64's own import
# libraries (their exported names) with dlltool, into a folder searched before the
# tool chain's.

set(TALVORN_DELAYED_DLLS bcrypt crypt32 iphlpapi secur32 CACHE STRING
    "System DLLs (not KnownDLLs) that talvorn.exe loads on first use from the system folder")

find_program(TALVORN_DLLTOOL NAMES ${TALVORN_MINGW_TRIPLET}-dlltool REQUIRED)
find_program(TALVORN_NM NAMES ${TALVORN_MINGW_TRIPLET}-nm REQUIRED)

# The linker orders import sections by the path of the library they come from, so a folder
# inside the build tree would give another executable for every place the source is built in:
# build-windows.sh puts them beside the cached libraries, at one path.
set(TALVORN_DELAYED_LIB_DIR "${CMAKE_BINARY_DIR}/delayed-imports" CACHE PATH
    "Folder of the delayed import libraries (one fixed path for reproducible builds)")
file(MAKE_DIRECTORY ${TALVORN_DELAYED_LIB_DIR})
foreach(dll IN LISTS TALVORN_DELAYED_DLLS)
  find_library(TALVORN_IMPORT_LIB_${dll} NAMES lib${dll}.a REQUIRED NO_CACHE)
  execute_process(COMMAND ${TALVORN_NM} ${TALVORN_IMPORT_LIB_${dll}}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # Every function the import library names: its "__imp_" pointer.
  string(REGEX MATCHALL "[^\n]* I __imp_[^\n]*" lines "${symbols}")
  set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".* I __imp_" "" name "${line}")
    string(APPEND def "  ${name}\n")
  endforeach()
  file(WRITE ${TALVORN_DELAYED_LIB_DIR}/${dll}.def "${def}")
  # dlltool names its objects and their symbols after the output path: run it in the folder
  # with relative names, so that a build elsewhere links the same bytes.
  execute_process(COMMAND ${TALVORN_DLLTOOL} --input-def ${dll}.def --dllname ${dll}.dll
                          --output-delaylib lib${dll}.a --temp-prefix lib${dll}_a
                  WORKING_DIRECTORY ${TALVORN_DELAYED_LIB_DIR}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Ahead of the tool chain's own folder, for every -l<name> of the link.
add_link_options(-L${TALVORN_DELAYED_LIB_DIR})
