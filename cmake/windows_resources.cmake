# The Windows programs' resources (the icon, made from the SVG into a
# multi-size .ico, the version and the manifest), and the windowless program
# beside the console one.
# The project's icon, drawn as an SVG and made into a multi-size .ico here.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ICOTOOL icotool REQUIRED)
set(WICKERLANE_ICO ${CMAKE_BINARY_DIR}/wickerlane.ico)
set(icon_pngs)
foreach(size 16 20 24 32 40 48 64 256)
  list(APPEND icon_pngs ${CMAKE_BINARY_DIR}/icon/wickerlane-${size}.png)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/icon/wickerlane-${size}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icon
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${CMAKE_BINARY_DIR}/icon/wickerlane-${size}.png
            ${CMAKE_SOURCE_DIR}/packaging/icons/wickerlane.svg
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/icons/wickerlane.svg)
endforeach()
# The 256-pixel image stored as PNG, as Windows expects of that size.
add_custom_command(OUTPUT ${WICKERLANE_ICO}
  COMMAND ${ICOTOOL} -c -o ${WICKERLANE_ICO} ${icon_pngs}
  DEPENDS ${icon_pngs})
add_custom_target(wickerlane_icon DEPENDS ${WICKERLANE_ICO})

# Each executable's resources: the icon, its version and the manifest.
function(wickerlane_resources target description)
  set(WICKERLANE_EXE_NAME ${target})
  set(WICKERLANE_DESCRIPTION ${description})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/wickerlane.rc.in ${CMAKE_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${target}.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${WICKERLANE_ICO};${CMAKE_SOURCE_DIR}/packaging/windows/wickerlane.manifest")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  add_dependencies(${target} wickerlane_icon)
endfunction()
enable_language(RC)
wickerlane_resources(wickerlane "Wickerlane: items from your phone on the clipboard")

# The same program without a console window, for starting at login.
add_executable(wickerlanew WIN32 ${CMAKE_SOURCE_DIR}/src/app/main_windowless.cpp)
target_link_libraries(wickerlanew PRIVATE wickerlane_core)
wickerlane_resources(wickerlanew "Wickerlane: items from your phone on the clipboard (in the tray)")
