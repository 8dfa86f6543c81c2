# Installation (cmake --install) and the Debian package (cpack -G DEB): liborvi.so with its soname,
# include/orvi.h, orvi.pc, the CMake package (orviConfig.cmake, orviConfigVersion.cmake and the exported
# target orvi::orvi) and the example host orvi_cli. The static internal archives, the tests and the
# benchmarks are not installed. A build with the test hooks (-DORVI_TEST_HOOKS=ON) refuses to install.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
# `cmake --install` and cpack install what was built; they do not build everything first (the benchmarks).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(ORVI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvi)
set(ORVI_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(ORVI_TEST_HOOKS)
  install(CODE "message(FATAL_ERROR \"orvi: this build has the test hooks compiled in; configure with -DORVI_TEST_HOOKS=OFF (and -DORVI_BUILD_TESTS=OFF) to install or package\")")
endif()

install(TARGETS orvi EXPORT orviTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/orvi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT orviTargets NAMESPACE orvi:: DESTINATION ${ORVI_CMAKE_DIR})

# The example host finds the library beside it in a private prefix; from /usr it needs no search path.
if(TARGET orvi_cli)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    file(RELATIVE_PATH ORVI_BIN_TO_LIB ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
      ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(orvi_cli PROPERTIES INSTALL_RPATH "\$ORIGIN/${ORVI_BIN_TO_LIB}")
  endif()
  install(TARGETS orvi_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

configure_package_config_file(cmake/orviConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/orviConfig.cmake
  INSTALL_DESTINATION ${ORVI_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orviConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orviConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/orviConfigVersion.cmake
  DESTINATION ${ORVI_CMAKE_DIR})

# orvi.pc finds its prefix from its own place, so an unpacked or moved tree works as well.
file(RELATIVE_PATH ORVI_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${ORVI_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ORVI_PC_TO_PREFIX "${ORVI_PC_TO_PREFIX}")
configure_file(cmake/orvi.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orvi.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvi.pc DESTINATION ${ORVI_PKGCONFIG_DIR})

# cpack -G DEB: one package with the library, the header, the development files and the example host;
# its dependencies come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME orvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "orvi")
set(CPACK_PACKAGE_CONTACT "orvi maintainers <maintainers@orvi.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "moves data between a host application and HTTP servers (C library)")
set(CPACK_PACKAGE_DESCRIPTION "liborvi.so with its C interface (orvi.h, pkg-config and CMake files) and the example host orvi_cli.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
