# `cpack -G DEB` makes one Debian package per install component, under /usr;
# configured with -DCMAKE_INSTALL_PREFIX=/usr (the release preset) the library
# goes to Debian's multiarch folder:
#   liborvantacapture1      the library; its dependencies found by dpkg-shlibdeps
#   liborvantacapture-dev   header, development link, CMake and pkg-config files, examples
#   orvantacapture-tools    ovc-grab, apart so that a host does not pull in libpng
#   python3-orvantacapture  the Python module, over the library through ctypes
# and a -dbgsym package of each with the debug symbols of its stripped binaries.
set(CPACK_PACKAGE_NAME orvantacapture)
set(CPACK_PACKAGE_VENDOR "libOrvantaCapture")
set(CPACK_PACKAGE_CONTACT "${OVC_PACKAGE_MAINTAINER}")
set(CPACK_COMPONENTS_ALL ${OVC_COMPONENTS})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE orvantacapture)  # the name in the changelog
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A summary line, then the long description.
set(OVC_ABOUT "libOrvantaCapture captures one display and hands every frame, as\nBGRA pixels, to a callback of the program that loaded it.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "display capture library with frames for a callback\n${OVC_ABOUT}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "display capture library (development files)\n${OVC_ABOUT}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line display capturer\novc-grab captures a display with libOrvantaCapture: the last frame as a PNG\nfile, or every frame as raw BGRA pixels at a constant rate, for a video\nencoder such as FFmpeg to read from a pipe.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "display capture library (Python 3 module)\n${OVC_ABOUT}\nThe module orvantacapture reaches it through ctypes.")

foreach(component ${OVC_COMPONENTS})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${OVC_PACKAGE_OF_${component}})
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg runs ldconfig once for all packages through its trigger; the symbols
# file follows the version script, so that a new export names its version.
include(${CMAKE_CURRENT_LIST_DIR}/symbols_file.cmake)
ovc_write_symbols_file(${OVC_EXPORT_MAP} libOrvantaCapture.so.${PROJECT_VERSION_MAJOR}
  ${OVC_PACKAGE_OF_runtime} ${OVC_PACKAGE_OF_dev} ${PROJECT_BINARY_DIR}/debian/symbols)
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian/symbols ${PROJECT_BINARY_DIR}/debian/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${OVC_PACKAGE_OF_runtime} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
# The library comes from the package built next to it, which dpkg-shlibdeps
# cannot know yet: it is found in the build and named by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${OVC_PACKAGE_OF_runtime} (>= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${OVC_PACKAGE_OF_runtime} (>= ${PROJECT_VERSION}), python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-numpy)
# Byte-compiled on install and cleaned before removal, as Debian's Python packages are.
foreach(script postinst prerm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/python-${script}.in
    ${PROJECT_BINARY_DIR}/debian/python/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/python/${script})
endforeach()

# What CPack cannot say itself, mended in the finished packages: the library
# and -dev packages are Multi-Arch: same, and the ldconfig calls CPack writes
# into maintainer scripts give way to the trigger above.
set(OVC_MULTI_ARCH_SAME ${OVC_PACKAGE_OF_runtime} ${OVC_PACKAGE_OF_dev})
set(OVC_OWN_SCRIPTS ${OVC_PACKAGE_OF_python})  # its scripts are ours, kept as they are
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/finish_packages.cmake.in
  ${PROJECT_BINARY_DIR}/debian/finish_packages.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/debian/finish_packages.cmake)

include(CPack)
