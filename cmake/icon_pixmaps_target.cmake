# The tray's icon as pixels, for a desktop that does not have the installed
# icon (a program run from its build tree): drawn from the SVG by
# rsvg-convert, read by netpbm's pngtopam, written into a C++ source.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(PNGTOPAM pngtopam REQUIRED)
set(WICKERLANE_PIXMAP_SIZES 16 22 32 48)
set(pixmap_pams)
foreach(size ${WICKERLANE_PIXMAP_SIZES})
  set(pam ${CMAKE_BINARY_DIR}/pixmaps/wickerlane-${size}.pam)
  list(APPEND pixmap_pams ${pam})
  add_custom_command(OUTPUT ${pam}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pixmaps
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${CMAKE_BINARY_DIR}/pixmaps/wickerlane-${size}.png
            ${CMAKE_SOURCE_DIR}/packaging/icons/wickerlane.svg
    COMMAND ${PNGTOPAM} -alphapam ${CMAKE_BINARY_DIR}/pixmaps/wickerlane-${size}.png > ${pam}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/icons/wickerlane.svg
    VERBATIM)
endforeach()
string(REPLACE ";" "\\;" pixmap_sizes "${WICKERLANE_PIXMAP_SIZES}")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/pixmaps/icon_pixmaps.cpp
  COMMAND ${CMAKE_COMMAND} -DSIZES=${pixmap_sizes} -DPAM_PREFIX=${CMAKE_BINARY_DIR}/pixmaps/wickerlane-
          -DOUTPUT=${CMAKE_BINARY_DIR}/pixmaps/icon_pixmaps.cpp -P ${CMAKE_SOURCE_DIR}/cmake/icon_pixmaps.cmake
  DEPENDS ${pixmap_pams} ${CMAKE_SOURCE_DIR}/cmake/icon_pixmaps.cmake
  VERBATIM)
target_sources(wickerlane_core PRIVATE ${CMAKE_BINARY_DIR}/pixmaps/icon_pixmaps.cpp)
