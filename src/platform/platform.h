#pragma once

// What a platform supplies: each header below is one seam, with a body per
// platform in posix/ or windows/ that CMake picks. Nothing outside this folder
// touches the operating system. The portable parts that encode a platform's
// rules (windows_rules.h) are built and tested everywhere.
//
//   child_process.h  makeChildLauncher: runs a program with each argument whole,
//                    standard input from bytes, a file or the null device, only
//                    the standard handles inherited; findProgram: absolute
//                    search-path entries only.
//   console.h        standardOutput: whole lines, bytes unchanged, one write each.
//   crypto.h         AES-256-GCM opening in place, SHA-256, wiping (OpenSSL; CNG).
//   curl_library.h   libcurl for the relay (loaded at first use; linked in).
//   desktop.h        makeDesktopActions: the clipboard and browser programs.
//   environment.h    processEnvironment: variables as UTF-8.
//   files.h          makeFolders, readWholeFile, replaceFile (whole, atomic).
//   machine.h        appDataFolder, downloadFolder, hostName.
//   process.h        prepareProcess: what the process sets up first.
//   random_source.h  systemRandomSource: never returns unfilled bytes.
//   tcp.h            TcpListener, TcpConnection: dual-stack listening, idle
//                    limits, waking a blocked task.
//
// The errors of the system are translated in one place per platform:
// posix/posix_error.h and windows/wide.h.
