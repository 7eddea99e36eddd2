#pragma once

// What a platform supplies: each header below is one seam, with a body per
// platform that CMake picks: platform/X.h has posix/X_posix.cpp and
// windows/X_windows.cpp (the layer's own helpers are named after their
// headers). Nothing outside this folder
// touches the operating system. The portable parts that encode a platform's
// rules (windows_rules.h) are built and tested everywhere. This header is
// compiled on both platforms by platform_test.cpp, which also links one call
// of each seam: a seam without a body on a platform does not build.
//
// The errors of the system are translated in one place per platform:
// posix/posix_error.h and windows/windows_error.h, each giving an Error its kind.

// makeChildLauncher: runs a program with each argument whole, standard input
// from bytes, a file or the null device, only the standard handles
// inherited, within a time limit; findProgram: absolute search-path entries.
#include "platform/child_process.h"
// standardOutput, standardError: whole lines, bytes unchanged, one write each.
#include "platform/console.h"
// AES-256-GCM opening in place, SHA-256, wiping (OpenSSL; CNG).
#include "platform/crypto.h"
// libcurl for the relay (loaded at first use on Linux; linked in on Windows).
#include "platform/curl_library.h"
// processEnvironment: variables as UTF-8.
#include "platform/environment.h"
// makeFolders, readWholeFile, replaceFile (whole, atomic), pictureFile.
#include "platform/files.h"
// claimInstance: one Wickerlane per user.
#include "platform/instance.h"
// appDataFolder, downloadFolder, logFolder, hostName, platformName, and
// which set of desktop programs it has (composed in app/clipboard_choice.h).
#include "platform/machine.h"
// makeNotificationService: desktop notifications and their clicks.
#include "platform/notifications.h"
// jpegToPngEncoder: a JPEG picture as PNG, for the clipboard (POSIX).
#include "platform/picture_codec.h"
// prepareProcess, whenAskedToEnd, endProcess, childrenNeedOwnConsole: the
// process's start and end, and its children's console.
#include "platform/process.h"
// systemRandomSource: never returns unfilled bytes.
#include "platform/random_source.h"
// makeSystemDesktop: the clipboard through the system's own calls (Windows).
#include "platform/system_clipboard.h"
// TcpListener, TcpConnection: listening (dual-stack, else IPv4), idle limits,
// waking a blocked task, the drain before closing.
#include "platform/tcp.h"
// makeTray: the tray icon, its menu and balloons (Windows).
#include "platform/tray.h"
