# Install folders and run paths; set before any target exists, since targets take their run path
# from here when they are created.
include(GNUInstallDirs)

# Under /usr the loader finds the socket library by itself, and Debian wants no run path there.
# Under another prefix (/usr/local without ldconfig, a home folder) the programs name the library
# folder relative to themselves. This replaces the run path Qt's project setup proposes.
file(RELATIVE_PATH suite_bin_to_libdir /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" suite_libdir_is_system)
if(suite_libdir_is_system EQUAL -1)
    set(CMAKE_INSTALL_RPATH "$ORIGIN/${suite_bin_to_libdir}")
else()
    set(CMAKE_INSTALL_RPATH "")
endif()
