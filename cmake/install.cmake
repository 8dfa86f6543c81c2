# Installation (cmake --install) and the Debian packages (cpack -G DEB), in three components as Debian
# packs a library: runtime (liborvi.so.1, package liborvi1), development (orvi.h, the liborvi.so link,
# orvi.pc, the CMake package with orviConfig.cmake, orviConfigVersion.cmake and the exported target
# orvi::orvi; package liborvi-dev) and example (the example host orvi_cli; package orvi-cli). The static internal archives, the tests and the
# benchmarks are not installed. A build with the test hooks (-DORVI_TEST_HOOKS=ON) refuses to install.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
# `cmake --install` and cpack install what was built; they do not build everything first (the benchmarks).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(ORVI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvi)
set(ORVI_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(ORVI_TEST_HOOKS)
  foreach(component runtime development example)
    install(CODE "message(FATAL_ERROR \"orvi: this build has the test hooks compiled in; configure with -DORVI_TEST_HOOKS=OFF (and -DORVI_BUILD_TESTS=OFF) to install or package\")"
      COMPONENT ${component})
  endforeach()
endif()

install(TARGETS orvi EXPORT orviTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES include/orvi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT orviTargets NAMESPACE orvi:: DESTINATION ${ORVI_CMAKE_DIR} COMPONENT development)

# The example host finds the library beside it in a private prefix; from /usr it needs no search path.
if(TARGET orvi_cli)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    file(RELATIVE_PATH ORVI_BIN_TO_LIB ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
      ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(orvi_cli PROPERTIES INSTALL_RPATH "\$ORIGIN/${ORVI_BIN_TO_LIB}")
  endif()
  install(TARGETS orvi_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT example)
endif()

configure_package_config_file(cmake/orviConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/orviConfig.cmake
  INSTALL_DESTINATION ${ORVI_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orviConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orviConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/orviConfigVersion.cmake
  DESTINATION ${ORVI_CMAKE_DIR} COMPONENT development)

# orvi.pc is written when it is installed, for the prefix it is installed under (`--prefix` included): an
# absolute prefix is written as it is (so /usr gives plain -I/usr/include), any other finds the prefix from
# the file's own place, so that an unpacked or moved tree works as well.
file(RELATIVE_PATH ORVI_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${ORVI_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ORVI_PC_TO_PREFIX "${ORVI_PC_TO_PREFIX}")
install(CODE "
  set(ORVI_PC_IN \"${CMAKE_CURRENT_SOURCE_DIR}/cmake/orvi.pc.in\")
  set(ORVI_PC_OUT \"${CMAKE_CURRENT_BINARY_DIR}/orvi.pc\")
  set(ORVI_PC_TO_PREFIX \"${ORVI_PC_TO_PREFIX}\")
  set(ORVI_PC_DIR \"${ORVI_PKGCONFIG_DIR}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_pc.cmake\")
" COMPONENT development)

# cpack -G DEB: liborvi1 (its shlibs let programs built against this version run with any later 1.x),
# liborvi-dev (exactly this liborvi1) and orvi-cli; dependencies on other libraries from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME orvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "orvi")
set(CPACK_PACKAGE_CONTACT "orvi maintainers <maintainers@orvi.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "moves data between a host application and HTTP servers (C library)")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development example)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liborvi${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "the shared library liborvi.so.${PROJECT_VERSION_MAJOR}: chunked parallel downloads, uploads
 (plain, S3 multipart, sync-service), a resume database and a response cache, behind a C interface.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liborvi-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "liborvi${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files: orvi.h, the liborvi.so link, orvi.pc for pkg-config
 and the CMake package (find_package(orvi)).")
set(CPACK_DEBIAN_EXAMPLE_PACKAGE_NAME orvi-cli)
set(CPACK_DEBIAN_EXAMPLE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_EXAMPLE_PACKAGE_DEPENDS "liborvi${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_EXAMPLE_DESCRIPTION "the example host orvi_cli: downloads (resumable, in parallel chunks),
 uploads and single requests through liborvi.")
# orvi_cli's own dependencies besides liborvi: liborvi.so.1 is found in the runtime component's tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})
include(CPack)
