# What `cmake --install` puts under the prefix, in four components:
#   runtime  the library itself (file and SONAME link)
#   dev      the headers, the development link, the CMake package, OrvantaCapture.pc,
#            the examples
#   tools    ovc-grab and its manual page
#   python   the Python module orvantacapture
# Each component is one Debian package (cmake/packages.cmake) and carries that
# package's copyright file and changelog. Nothing of the tests, the benchmarks
# or ovc-paint is installed.
include(CMakePackageConfigHelpers)

set(OVC_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvantaCapture)
set(OVC_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Where the Python module goes, relative to the prefix (Debian's folder for every Python 3)")

# The Debian package of each component; its documents go to share/doc/<package>.
set(OVC_PACKAGE_OF_runtime liborvantacapture${PROJECT_VERSION_MAJOR})
set(OVC_PACKAGE_OF_dev liborvantacapture-dev)
set(OVC_PACKAGE_OF_tools orvantacapture-tools)
set(OVC_PACKAGE_OF_python python3-orvantacapture)
set(OVC_COMPONENTS runtime dev python)
if(TARGET ovc-grab)
  list(APPEND OVC_COMPONENTS tools)
endif()

# Whoever builds the packages names themselves, as for Debian's own tools.
include(${CMAKE_CURRENT_LIST_DIR}/maintainer.cmake)
ovc_default_maintainer(OVC_DEFAULT_MAINTAINER ${PROJECT_SOURCE_DIR})
set(OVC_PACKAGE_MAINTAINER "${OVC_DEFAULT_MAINTAINER}" CACHE STRING
  "Name <address> for the packages' Maintainer field, their changelog and copyright")

# The copyright file (Debian's machine-readable format) with the licence of
# LICENSE, and the changelog, compressed as Debian wants it (no name, no time).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE OVC_LICENSE_TEXT)
string(REGEX REPLACE "^.*\n\n(Permission)" "\\1" OVC_LICENSE_TEXT "${OVC_LICENSE_TEXT}")
string(STRIP "${OVC_LICENSE_TEXT}" OVC_LICENSE_TEXT)
string(REGEX REPLACE "\n\n" "\n.\n" OVC_LICENSE_TEXT "${OVC_LICENSE_TEXT}")
string(REPLACE "\n" "\n " OVC_LICENSE_TEXT " ${OVC_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${PROJECT_BINARY_DIR}/doc/copyright
  @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog
  @ONLY)
find_program(OVC_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND ${OVC_GZIP} -9nkf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog VERBATIM)
add_custom_target(ovc_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.gz)
foreach(component ${OVC_COMPONENTS})
  install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OVC_PACKAGE_OF_${component}}
    COMPONENT ${component})
endforeach()

install(TARGETS OrvantaCapture EXPORT OrvantaCaptureTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/OrvantaCapture.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/include/OrvantaCapture/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/OrvantaCapture COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OVC_PACKAGE_OF_dev}/examples COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/orvantacapture
  DESTINATION ${OVC_PYTHON_INSTALL_DIR} COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN py.typed PATTERN __pycache__ EXCLUDE
  PATTERN _version.py EXCLUDE)
# The module's __version__ is the project's, written at configure time.
configure_file(${PROJECT_SOURCE_DIR}/python/orvantacapture/_version.py.in
  ${PROJECT_BINARY_DIR}/python/orvantacapture/_version.py @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/python/orvantacapture/_version.py
  DESTINATION ${OVC_PYTHON_INSTALL_DIR}/orvantacapture COMPONENT python)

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

# pkg-config: the prefix is found from the .pc file's own place, so that an
# installed tree can be moved (unless the folders were given as absolute
# paths). Under /usr, which is never moved, the paths are written out: only
# then does pkg-config know -I/usr/include and -L/usr/lib/... for the system's
# own and leave them out. The library is shared and its header includes no
# other: a host needs none of the libraries it links itself.
file(RELATIVE_PATH OVC_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(layout relocatable usr)
  if(layout STREQUAL usr OR IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
    set(OVC_PC_PREFIX /usr)
  else()
    set(OVC_PC_PREFIX "\${pcfiledir}/${OVC_PC_TO_PREFIX}")
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
      set(OVC_PC_${dir} ${CMAKE_INSTALL_${dir}})
    else()
      set(OVC_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/OrvantaCapture.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${layout}/OrvantaCapture.pc @ONLY)
endforeach()
set(OVC_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(NOT IS_ABSOLUTE ${OVC_PC_DIR})
  set(OVC_PC_DIR "\${CMAKE_INSTALL_PREFIX}/${OVC_PC_DIR}")
endif()
install(CODE "
  set(ovc_pc_layout relocatable)
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(ovc_pc_layout usr)
  endif()
  file(INSTALL DESTINATION \"${OVC_PC_DIR}\" TYPE FILE
    FILES \"${PROJECT_BINARY_DIR}/pkgconfig/\${ovc_pc_layout}/OrvantaCapture.pc\")
" COMPONENT dev)

if(TARGET ovc-grab)
  # Outside the system's library folders, ovc-grab finds the library next to it.
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH OVC_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(ovc-grab PROPERTIES INSTALL_RPATH "\$ORIGIN/${OVC_BIN_TO_LIB}")
  endif()
  install(TARGETS ovc-grab RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${OVC_GRAB_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
