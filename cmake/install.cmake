# What `cmake --install` puts under the prefix, in three components:
#   runtime  the library itself (file and SONAME link)
#   dev      the headers, the development link, the CMake package, OrvantaCapture.pc
#   tools    ovc-grab
# Nothing of the tests, the benchmarks or ovc-paint is installed.
include(CMakePackageConfigHelpers)

set(OVC_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvantaCapture)

install(TARGETS OrvantaCapture EXPORT OrvantaCaptureTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES
  ${PROJECT_SOURCE_DIR}/include/OrvantaCapture.h
  ${PROJECT_BINARY_DIR}/include/OrvantaCaptureVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT OrvantaCaptureTargets NAMESPACE OrvantaCapture::
  DESTINATION ${OVC_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OrvantaCaptureConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OrvantaCaptureConfig.cmake
  INSTALL_DESTINATION ${OVC_CMAKE_PACKAGE_DIR})
# 1.x hosts keep working with any later 1.y: the four functions never change.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OrvantaCaptureConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/OrvantaCaptureConfig.cmake
  ${PROJECT_BINARY_DIR}/OrvantaCaptureConfigVersion.cmake
  DESTINATION ${OVC_CMAKE_PACKAGE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the .pc file's own place, so that the
# installed tree can be moved (unless the folders were given as absolute paths).
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(OVC_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH OVC_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  set(OVC_PC_PREFIX "\${pcfiledir}/${OVC_PC_TO_PREFIX}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(OVC_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(OVC_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# What the library links: the .pc names it for static and private use.
set(OVC_PC_REQUIRES_PRIVATE "")
set(OVC_PC_LIBS_PRIVATE "-pthread")
if(OVC_WITH_X11)
  string(APPEND OVC_PC_REQUIRES_PRIVATE " xcb xcb-randr xcb-shm xcb-xfixes xcb-damage xcb-render")
endif()
if(OVC_WITH_PORTAL)
  string(APPEND OVC_PC_REQUIRES_PRIVATE " gio-2.0 gio-unix-2.0 libpipewire-0.3 wayland-client")
endif()
if(OVC_WITH_X11 OR OVC_WITH_PORTAL)
  set(OVC_PC_LIBS_PRIVATE "-lyuv -pthread")  # the frame code both services share
endif()
string(STRIP "${OVC_PC_REQUIRES_PRIVATE}" OVC_PC_REQUIRES_PRIVATE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/OrvantaCapture.pc.in
  ${PROJECT_BINARY_DIR}/OrvantaCapture.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/OrvantaCapture.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

if(TARGET ovc-grab)
  # Outside the system's library folders, ovc-grab finds the library next to it.
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH OVC_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(ovc-grab PROPERTIES INSTALL_RPATH "\$ORIGIN/${OVC_BIN_TO_LIB}")
  endif()
  install(TARGETS ovc-grab RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
