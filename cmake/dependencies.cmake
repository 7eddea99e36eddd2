# What the program links, per platform, as WICKERLANE_PLATFORM_LIBS; and the
# Windows build's compile and link settings.
if(WIN32)
  # The Windows program is cross-built from sources that
  # scripts/windows-third-party prepares in the build tree.
  set(WICKERLANE_THIRD_PARTY_DIR "${CMAKE_BINARY_DIR}/third_party" CACHE PATH "Prepared third-party sources")
  set(TP ${WICKERLANE_THIRD_PARTY_DIR})
  add_library(boost_headers INTERFACE)
  target_include_directories(boost_headers SYSTEM INTERFACE ${TP}/boost-include)
  add_library(qrcodegen STATIC ${TP}/qrcodegen/qrcodegen.cpp)
  target_include_directories(qrcodegen SYSTEM PUBLIC ${TP}/qrcodegen)
  target_compile_options(qrcodegen PRIVATE -w)
  add_library(curl_static INTERFACE)
  target_include_directories(curl_static SYSTEM INTERFACE ${TP}/curl/include)
  target_compile_definitions(curl_static INTERFACE CURL_STATICLIB)
  target_link_libraries(curl_static INTERFACE ${TP}/curl/lib/libcurl.a ws2_32 crypt32 secur32 bcrypt iphlpapi advapi32)
  find_package(Threads REQUIRED)
  set(WICKERLANE_PLATFORM_LIBS boost_headers qrcodegen curl_static bcrypt ws2_32 iphlpapi shell32 user32 advapi32 ole32
    windowscodecs Threads::Threads)
  # One file with nothing to install beside it: the C and C++ runtimes and
  # winpthread linked in.
  add_link_options(-static)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
else()
  find_package(Boost 1.81 REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(CURL REQUIRED)
  find_package(Threads REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
  # The static qrcodegen, so that it does not bring the shared C++ runtime back
  # into the program (see the link options of the executable).
  find_library(QRCODEGEN_STATIC NAMES libqrcodegencpp.a PATHS ${QRCODEGEN_LIBRARY_DIRS})
  # libcurl is loaded at run time when the relay starts (see
  # curl_library_posix.cpp): only its headers are used at build time.
  add_library(curl_headers INTERFACE)
  target_include_directories(curl_headers INTERFACE ${CURL_INCLUDE_DIRS})
  add_library(qrcodegen INTERFACE)
  target_include_directories(qrcodegen INTERFACE ${QRCODEGEN_INCLUDE_DIRS})
  target_link_libraries(qrcodegen INTERFACE ${QRCODEGEN_STATIC})
  # A JPEG offered as PNG on the clipboard: the system's libturbojpeg and
  # zlib, shared, so that their security updates apply. libpng reads the
  # PNGs back in the tests.
  pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
  # libjpeg's own interface (the same libjpeg-turbo) reads an upright JPEG a
  # few rows at a time, for its PNG to be encoded while it is decoded.
  pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
  pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
  set(WICKERLANE_PLATFORM_LIBS Boost::headers OpenSSL::Crypto qrcodegen curl_headers PkgConfig::TURBOJPEG PkgConfig::LIBJPEG
    PkgConfig::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
endif()
