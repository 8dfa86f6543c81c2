# Run by `cmake --install` (and cpack): writes orvi.pc for the prefix being installed to and installs it.
if(IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
  set(ORVI_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(ORVI_PC_PREFIX "\${pcfiledir}/${ORVI_PC_TO_PREFIX}")
endif()
string(REGEX REPLACE "(.)/+$" "\\1" ORVI_PC_PREFIX "${ORVI_PC_PREFIX}")
configure_file("${ORVI_PC_IN}" "${ORVI_PC_OUT}" @ONLY)
file(INSTALL "${ORVI_PC_OUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${ORVI_PC_DIR}")
