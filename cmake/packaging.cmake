# Linux: installed as a desktop program: `make install` (DESTDIR honoured, /usr/local
# by default) and `make package` (a .deb under /usr, made by CPack).
include(GNUInstallDirs)
set(WICKERLANE_INSTALLED_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/wickerlane)
configure_file(packaging/linux/wickerlane.service.in wickerlane.service @ONLY)
configure_file(packaging/linux/wickerlane-autostart.desktop.in autostart/wickerlane.desktop @ONLY)
configure_file(packaging/linux/wickerlane.desktop.in applications/wickerlane.desktop @ONLY)
# The icon: the SVG itself, and PNGs made from it for the desktops and
# notification servers that take only those.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(WICKERLANE_ICON_PNGS)
foreach(size 48 128 256)
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/wickerlane.png)
  list(APPEND WICKERLANE_ICON_PNGS ${png})
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${CMAKE_SOURCE_DIR}/packaging/icons/wickerlane.svg
    DEPENDS packaging/icons/wickerlane.svg)
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(wickerlane_icons ALL DEPENDS ${WICKERLANE_ICON_PNGS})
add_custom_command(OUTPUT wickerlane.1.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/linux/wickerlane.1 > wickerlane.1.gz
  DEPENDS packaging/linux/wickerlane.1)
add_custom_target(wickerlane_man_page ALL DEPENDS wickerlane.1.gz)
install(TARGETS wickerlane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/wickerlane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The user unit where systemd looks under the prefix (/usr/lib/systemd/user,
# /usr/local/lib/systemd/user); enabled by the user, never by the package.
install(FILES ${CMAKE_BINARY_DIR}/wickerlane.service DESTINATION lib/systemd/user)
# Not in /etc/xdg/autostart, which would start it for every user at every
# login, and twice beside the unit: copied into ~/.config/autostart by a
# user who wants it.
install(FILES ${CMAKE_BINARY_DIR}/autostart/wickerlane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/wickerlane/autostart)
# The application menu's entry: a start while Wickerlane runs shows its
# pairing page.
install(FILES ${CMAKE_BINARY_DIR}/applications/wickerlane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/icons/wickerlane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES packaging/linux/copyright README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME wickerlane)
set(CPACK_PACKAGE_VENDOR Wickerlane)
set(CPACK_PACKAGE_CONTACT "Wickerlane <desktop@wickerlane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "items sent from your phone, on the desktop's clipboard")
set(CPACK_PACKAGE_DESCRIPTION "The desktop end of Wickerlane: the paired phone sends one-time codes, links, texts, photos and screenshots, sealed with AES-256-GCM; this program opens each one, puts it on the clipboard at once and saves pictures into Downloads.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends: the shared libraries the binary links, found by dpkg-shlibdeps.
# libcurl (loaded when the relay starts) and libsystemd (for the tray, the
# notifications and the announcement) are opened at run time, and the desktop programs are run
# as children: recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl only where the build has a relay to reach: on a minimal system
# its own recommendations would bring in a hundred packages for nothing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsystemd0, xclip | xsel | wl-clipboard, xdg-utils, avahi-daemon")
if(WICKERLANE_RTDB_URL)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4, ${CPACK_DEBIAN_PACKAGE_RECOMMENDS}")
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
