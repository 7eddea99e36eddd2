# Writes OUTPUT, a C++ source with the icon's pixels at each size of SIZES
# (alpha, red, green, blue: the order a StatusNotifierItem's pixmaps take),
# read from the PAM files (RGB_ALPHA, as pngtopam -alphapam writes them)
# named PAM_PREFIX<size>.pam: the tray shows them where the icon is not
# installed. Run as cmake -P.
set(body "")
set(table "")
foreach(size IN LISTS SIZES)
  file(READ "${PAM_PREFIX}${size}.pam" hex HEX)
  # The header ends with "ENDHDR\n".
  string(FIND "${hex}" "454e444844520a" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAM_PREFIX}${size}.pam is not a PAM file")
  endif()
  math(EXPR at "${at} + 14")
  string(SUBSTRING "${hex}" ${at} -1 pixels)
  string(LENGTH "${pixels}" length)
  math(EXPR expected "${size} * ${size} * 8")
  if(NOT length EQUAL expected)
    message(FATAL_ERROR "${PAM_PREFIX}${size}.pam: ${length} hex digits, not ${expected}")
  endif()
  # Each pixel's alpha moved ahead of its colour.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])"
    "0x\\4,0x\\1,0x\\2,0x\\3," bytes "${pixels}")
  string(APPEND body "const unsigned char kArgb${size}[] = {${bytes}};\n")
  string(APPEND table "    {${size}, ${size}, kArgb${size}},\n")
endforeach()
file(WRITE "${OUTPUT}" "// Made by cmake/icon_pixmaps.cmake from packaging/icons/wickerlane.svg.
#include \"platform/posix/icon_pixmaps.h\"

namespace wickerlane::platform {
namespace {
${body}
const IconPixmap kPixmaps[] = {
${table}};
}  // namespace

std::span<const IconPixmap> iconPixmaps() { return kPixmaps; }

}  // namespace wickerlane::platform
")
