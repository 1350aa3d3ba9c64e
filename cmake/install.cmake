include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(package_directory ${CMAKE_INSTALL_LIBDIR}/cmake/qelix)
set(pkgconfig_directory ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The installed tree works wherever it is put.
file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH pkgconfig_to_include
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_FULL_INCLUDEDIR})
set_target_properties(yebd PROPERTIES INSTALL_RPATH $ORIGIN/${bin_to_lib})

configure_file(cmake/qelix.pc.in qelix.pc @ONLY)
write_basic_package_version_file(qelixConfigVersion.cmake COMPATIBILITY SameMajorVersion)

install(TARGETS qelix EXPORT qelix INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS yebd vuxconfig)
install(FILES include/qelix.h TYPE INCLUDE)
install(EXPORT qelix NAMESPACE qelix:: FILE qelixConfig.cmake DESTINATION ${package_directory})
install(FILES ${PROJECT_BINARY_DIR}/qelixConfigVersion.cmake DESTINATION ${package_directory})
install(FILES ${PROJECT_BINARY_DIR}/qelix.pc DESTINATION ${pkgconfig_directory})

# The loader finds a new library in a system directory only once its cache has been rebuilt.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?$")
    execute_process(COMMAND /sbin/ldconfig)
  endif()
]])
