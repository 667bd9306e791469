# Links the application manifest, version record and icon into a Windows executable.
# The icon is rendered from its SVG source at build time (rsvg-convert, icotool).

set(TALVORN_RES_DIR ${CMAKE_CURRENT_LIST_DIR}/../res/windows)

function(talvorn_add_windows_resources target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/res)
  add_custom_command(
    OUTPUT ${out}/talvorn.ico
    COMMAND sh ${TALVORN_RES_DIR}/render-icon.sh ${TALVORN_RES_DIR}/talvorn-icon.svg
            ${out}/talvorn.ico ${out}/icon
    DEPENDS ${TALVORN_RES_DIR}/talvorn-icon.svg ${TALVORN_RES_DIR}/render-icon.sh
    COMMENT "Rendering the application icon")
  set(rc ${TALVORN_RES_DIR}/talvorn.rc)
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${out}/talvorn.ico;${TALVORN_RES_DIR}/talvorn.manifest")
  target_sources(${target} PRIVATE ${rc})
  # windres finds the manifest and the rendered icon through its include path.
  target_include_directories(${target} PRIVATE ${TALVORN_RES_DIR} ${out})
endfunction()
