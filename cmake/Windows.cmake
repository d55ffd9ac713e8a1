# The Windows build: the socket library as a DLL with its import library and as a static
# library, nqcat, and the socket and thread tests, which run under Wine when cross-built. No Qt,
# no HID, no GUI programs. Included from the top CMakeLists.txt for WIN32 only.

option(SUITE_WINDOWS_NQCAT "Build nqcat.exe" ON)

include(GNUInstallDirs)
find_package(Threads REQUIRED)
include(cmake/Suite.cmake)

# WinSock 2 with WSAPoll and inet_ntop (Windows 7 on); no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# Every program and the DLL carry their own C and C++ runtime, so they run without MinGW's DLLs.
# The linker would otherwise export the runtime's symbols from the DLL along with ours, and a
# program linking both the DLL and the static runtime would see them twice.
add_link_options(-static)
string(APPEND CMAKE_SHARED_LINKER_FLAGS
    " -Wl,--exclude-libs,libgcc.a:libgcc_eh.a:libstdc++.a:libwinpthread.a:libpthread.a:libssp.a")

enable_testing()

# Debian ships no GoogleTest for MinGW: its sources build along (package googletest).
set(SUITE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
if(NOT EXISTS ${SUITE_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are missing: apt-get install googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${SUITE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_subdirectory(platform/threads)
add_subdirectory(platform/winsock)
add_subdirectory(net/NqTcpIpcUdp)
if(SUITE_WINDOWS_NQCAT)
    add_subdirectory(platform/text)
    add_subdirectory(net/EventText)
    add_subdirectory(tools/nqcat)
endif()
