# What `cmake --install` puts where, and the Debian package built from it with `cpack -G DEB`.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr before packaging, so that the library folder is
# Debian's multiarch one; the default prefix /usr/local suits a hand-installed copy.

include(CMakePackageConfigHelpers)

set(SUITE_PACKAGE desktools)
# libHID_Library__.so has no soname and is Pandrel's alone: it lives in a private folder that
# Pandrel's run path names relative to the program, so the install can be moved as a whole.
set(SUITE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${SUITE_PACKAGE})
set(SUITE_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
    "Folder for the HID device's udev rule, relative to the install prefix")
set(NQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/NqTcpIpcUdp)

file(RELATIVE_PATH bin_to_private /${CMAKE_INSTALL_BINDIR} /${SUITE_PRIVATE_LIBDIR})

# In the build tree Pandrel keeps finding the library beside it; installed, in the private folder.
set_target_properties(pandrel PROPERTIES
    BUILD_WITH_INSTALL_RPATH FALSE
    BUILD_RPATH_USE_ORIGIN TRUE
    INSTALL_RPATH "$ORIGIN/${bin_to_private}")

# ---------------------------------------------------------------- programs

install(TARGETS tolvane pandrel kemrow nqcat board_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The simulator's installed name says whose board it plays; tests keep the build tree's name.
install(CODE "file(RENAME
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:board_sim>\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tolvane-board-sim\")")
install(TARGETS HID_Library__ LIBRARY DESTINATION ${SUITE_PRIVATE_LIBDIR})

# ---------------------------------------------------------------- the socket library

install(TARGETS NqTcpIpcUdp EXPORT NqTcpIpcUdpTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS NqTcpIpcUdpQt EXPORT NqTcpIpcUdpQtTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The public headers and the headers they need; GuiCalls.h is how a program without Qt serves the
# workers' calls, GuiCallPump.h how a Qt program lets its event loop do it.
set(nq_include ${CMAKE_INSTALL_INCLUDEDIR}/NqTcpIpcUdp)
# The umbrella header and one header a class (the list is net/NqTcpIpcUdp's); its internal
# headers stay in the source tree.
list(TRANSFORM nq_public_headers PREPEND net/NqTcpIpcUdp/ OUTPUT_VARIABLE nq_installed_headers)
install(FILES ${nq_installed_headers} DESTINATION ${nq_include})
install(FILES platform/threads/Thread.h platform/threads/WakeSignal.h platform/threads/GuiCalls.h
    DESTINATION ${nq_include}/threads)
install(FILES platform/threads/qt/GuiCallPump.h DESTINATION ${nq_include}/threads/qt)
install(FILES platform/winsock/SocketHandle.h DESTINATION ${nq_include}/winsock)

install(EXPORT NqTcpIpcUdpTargets NAMESPACE NqTcpIpcUdp:: DESTINATION ${NQ_CMAKE_DIR})
install(EXPORT NqTcpIpcUdpQtTargets NAMESPACE NqTcpIpcUdp:: DESTINATION ${NQ_CMAKE_DIR})
configure_package_config_file(cmake/NqTcpIpcUdpConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/NqTcpIpcUdpConfig.cmake INSTALL_DESTINATION ${NQ_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/NqTcpIpcUdpConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/NqTcpIpcUdpConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/NqTcpIpcUdpConfigVersion.cmake DESTINATION ${NQ_CMAKE_DIR})

# ---------------------------------------------------------------- Wireshark

# Wireshark's global Lua plugin folder (`tshark -G folders`): Wireshark and tshark load every Lua
# file in it at start.
install(FILES tools/wireshark/nqipc.lua DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)

# ---------------------------------------------------------------- desktop, udev, manuals

foreach(program tolvane pandrel kemrow)
    install(FILES packaging/${program}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES packaging/icons/${program}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endforeach()
install(FILES packaging/60-pandrel-hid.rules DESTINATION ${SUITE_UDEV_RULES_DIR})

# Debian wants manuals and the changelog compressed, without a time stamp in the gzip header.
set(compressed changelog)
foreach(program tolvane pandrel kemrow nqcat tolvane-board-sim)
    list(APPEND compressed man/${program}.1)
endforeach()
set(outputs)
foreach(source IN LISTS compressed)
    get_filename_component(name ${source} NAME)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
        COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${source} > ${output}
        DEPENDS packaging/${source} VERBATIM)
    list(APPEND outputs ${output})
    if(source MATCHES "^man/")
        install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${outputs})
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${SUITE_PACKAGE})

# ---------------------------------------------------------------- Debian package

set(CPACK_PACKAGE_NAME ${SUITE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "DeskTools maintainers <maintainers@users.noreply.c-seed-35fc1d14.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "serial, USB HID and network consoles for a microcontroller board")
set(CPACK_PACKAGE_DESCRIPTION
    "Three small desktop tools that log every message in their window:
 - Tolvane, a serial console for the board (clock, SD card, command
   lines), with tolvane-board-sim, a board on a pseudo-terminal;
 - Pandrel, a console for the USB HID device 1234:0001, with its udev rule;
 - Kemrow, a test window for the socket library NqTcpIpcUdp (UDP, TCP and
   framed IPC), with nqcat, the same library from a terminal.
The socket library comes with its headers and CMake package, and its IPC
protocol with a dissector for Wireshark.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The IPC dissector is of use only to those who look at captures.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_GENERATOR DEB)
include(CPack)
