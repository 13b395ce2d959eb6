# Install rules: the programs, the man pages, the example configuration (never over an existing
# one) and the systemd unit.
include(GNUInstallDirs)

set(HOSTWATCH_CONFDIR "/etc/hostwatch" CACHE PATH "Directory of the installed hostwatch.cfg")
# The package build (prefix /usr) puts the unit where the system's systemd looks for packaged
# units; any other prefix keeps it under the prefix, which systemd also reads for /usr/local.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(HOSTWATCH_SYSTEMD_DEFAULT systemd systemdsystemunitdir)
endif()
if(NOT HOSTWATCH_SYSTEMD_DEFAULT)
  set(HOSTWATCH_SYSTEMD_DEFAULT "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(HOSTWATCH_SYSTEMD_UNITDIR "${HOSTWATCH_SYSTEMD_DEFAULT}" CACHE PATH
  "Directory of the installed systemd unit")

install(TARGETS hostwatch DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS ctlprobe DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/hostwatch.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES man/hostwatch.cfg.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES man/ctlprobe.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit names the program and the configuration by their installed paths.
set(hostwatch_unit_src "${PROJECT_SOURCE_DIR}/dist/hostwatch.service")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${hostwatch_unit_src}")
file(READ "${hostwatch_unit_src}" hostwatch_unit)
string(REPLACE "/usr/sbin/hostwatch" "${CMAKE_INSTALL_FULL_SBINDIR}/hostwatch" hostwatch_unit
  "${hostwatch_unit}")
string(REPLACE "/etc/hostwatch/hostwatch.cfg" "${HOSTWATCH_CONFDIR}/hostwatch.cfg" hostwatch_unit
  "${hostwatch_unit}")
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/hostwatch.service" CONTENT "${hostwatch_unit}"
  @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/hostwatch.service" DESTINATION ${HOSTWATCH_SYSTEMD_UNITDIR})

# An operator's configuration stays as it is; DESTDIR is honoured as for every other file.
install(CODE "
  set(hostwatch_cfg \"\$ENV{DESTDIR}${HOSTWATCH_CONFDIR}/hostwatch.cfg\")
  if(EXISTS \"\${hostwatch_cfg}\")
    message(STATUS \"Keeping: \${hostwatch_cfg}\")
  else()
    file(INSTALL DESTINATION \"${HOSTWATCH_CONFDIR}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
      GROUP_READ WORLD_READ FILES \"${PROJECT_SOURCE_DIR}/examples/hostwatch.cfg\")
  endif()")
