# `cpack -G DEB` makes one Debian package per install component, under /usr;
# configured with -DCMAKE_INSTALL_PREFIX=/usr (the release preset) the library
# goes to Debian's multiarch folder:
#   liborvantacapture1      the library; its dependencies found by dpkg-shlibdeps
#   liborvantacapture-dev   headers, development link, CMake and pkg-config files
#   orvantacapture-tools    ovc-grab, apart so that a host does not pull in libpng
set(CPACK_PACKAGE_NAME orvantacapture)
set(CPACK_PACKAGE_VENDOR "libOrvantaCapture")
set(CPACK_PACKAGE_CONTACT "libOrvantaCapture developers <orvantacapture@localhost>")
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET ovc-grab)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# A summary line, then the long description.
set(OVC_ABOUT "libOrvantaCapture captures one display and hands every frame, as\nBGRA pixels, to a callback of the program that loaded it.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "display capture library with frames for a callback\n${OVC_ABOUT}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "display capture library (development files)\n${OVC_ABOUT}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "ovc-grab, a command-line display capturer\nIt captures with libOrvantaCapture to PNG files or raw frames.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liborvantacapture${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborvantacapture-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# pkg-config reads the .pc files of Requires.private also for a plain
# --cflags --libs, so the -dev package needs those of XCB, GLib and PipeWire.
set(OVC_DEV_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")
if(OVC_WITH_X11)
  string(APPEND OVC_DEV_DEPENDS ", libxcb1-dev, libxcb-randr0-dev, libxcb-shm0-dev, "
    "libxcb-xfixes0-dev, libxcb-damage0-dev, libxcb-render0-dev")
endif()
if(OVC_WITH_PORTAL)
  string(APPEND OVC_DEV_DEPENDS ", libglib2.0-dev, libpipewire-0.3-dev, libwayland-dev")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${OVC_DEV_DEPENDS})

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvantacapture-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
# The library comes from the package built next to it, which dpkg-shlibdeps
# cannot know yet: it is found in the build and named by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (>= ${PROJECT_VERSION})")

include(CPack)
