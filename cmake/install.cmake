# What `cmake --install` puts where: the header, the library (on Win32 the
# DLL in bin and its import library ZEB32.lib in lib), a pkg-config file and a
# CMake package, so that find_package(zeb32) gives the target zeb32::zeb32.
include(CMakePackageConfigHelpers)

install(TARGETS zeb32 EXPORT zeb32Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/lib/include/zeb32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZEB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zeb32)
install(EXPORT zeb32Targets NAMESPACE zeb32:: DESTINATION ${ZEB_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zeb32Config.cmake.in
  ${PROJECT_BINARY_DIR}/zeb32Config.cmake INSTALL_DESTINATION ${ZEB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zeb32ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zeb32Config.cmake ${PROJECT_BINARY_DIR}/zeb32ConfigVersion.cmake
  DESTINATION ${ZEB_CMAKE_DIR})

# The .pc file finds its prefix from its own place (pcfiledir), so an install
# with `cmake --install --prefix DIR` works wherever DIR is.
file(RELATIVE_PATH ZEB_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZEB_PC_TO_PREFIX "${ZEB_PC_TO_PREFIX}")
if(WIN32)
  # The import library's name is ZEB32.lib, which -lzeb32 does not find.
  set(ZEB_PC_LIBS "\${libdir}/ZEB32.lib")
else()
  set(ZEB_PC_LIBS "-L\${libdir} -lzeb32")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zeb32.pc.in ${PROJECT_BINARY_DIR}/zeb32.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zeb32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
