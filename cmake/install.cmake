# Installs the shared object, the header, a CMake package
# (find_package(interface_fdk_angle) -> interface_fdk_angle::interface_fdk_angle)
# and a pkg-config file.
include(CMakePackageConfigHelpers)

set(FDK_ANGLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/interface_fdk_angle)

install(TARGETS interface_fdk_angle
  EXPORT interface_fdk_angleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The Python package's scan preparation, beside the library, where the
# package finds it on the loader's path; no host links it.
install(TARGETS fdk_angle_prepare LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT interface_fdk_angleTargets
  NAMESPACE interface_fdk_angle::
  DESTINATION ${FDK_ANGLE_CMAKE_DIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/interface_fdk_angleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/interface_fdk_angleConfig.cmake
  INSTALL_DESTINATION ${FDK_ANGLE_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/interface_fdk_angleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/interface_fdk_angleConfig.cmake
  ${PROJECT_BINARY_DIR}/interface_fdk_angleConfigVersion.cmake
  DESTINATION ${FDK_ANGLE_CMAKE_DIR})

# The .pc file finds its prefix relative to itself, so the installed tree
# can be moved (or installed with cmake --install --prefix).
file(RELATIVE_PATH FDK_ANGLE_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/interface_fdk_angle.pc.in
               ${PROJECT_BINARY_DIR}/interface_fdk_angle.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/interface_fdk_angle.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
