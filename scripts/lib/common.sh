# Shared by the scripts: the packages the project needs, installed when missing.

# The library and its tools (ovc-grab, ovc-paint).
OVC_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libxcb1-dev libxau-dev libxdmcp-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-xfixes0-dev
  libxcb-damage0-dev
  libxcb-render0-dev libxcb-xinput-dev libyuv-dev libpng-dev
  # The portal service for Wayland desktops.
  libpipewire-0.3-dev libglib2.0-dev libwayland-dev
  # ovc-grab's manual page, and the Debian packages (cpack -G DEB).
  scdoc dpkg-dev file
)
# The tests and the benchmark: private X servers, and the example hosts' languages;
# clang for the second compiler of scripts/test, and the lint tools of scripts/lint.
OVC_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev clang clang-format clang-tidy
  # libFuzzer and clang's sanitizer runtimes, for the fuzz targets of the clang build.
  libclang-rt-14-dev
  xvfb x11-xserver-utils x11-utils x11-apps xterm tigervnc-standalone-server
  python3-numpy mono-mcs mono-runtime
  # The Python module's tests: pytest, a venv that pip installs it into offline
  # (setuptools, wheel), mypy, and PIL for the frames it takes.
  python3-pytest python3-venv python3-pip python3-setuptools python3-wheel mypy python3-pil
  # The headless Wayland session of the tests (tests/wayland_support).
  sway xwayland dbus dbus-bin xdg-desktop-portal xdg-desktop-portal-wlr pipewire pipewire-bin
  wireplumber gstreamer1.0-tools gstreamer1.0-pipewire wayland-protocols libwayland-bin
  util-linux
  # The packages' checks (tests/packages) and the FFmpeg recipe (tests/tools).
  lintian man-db ffmpeg
  # ... and its GNOME desktop: mutter with the GNOME portal and its dialog.
  mutter xdg-desktop-portal-gnome
)
OVC_PACKAGES=("${OVC_BUILD_PACKAGES[@]}" "${OVC_TEST_PACKAGES[@]}")

# missing_packages [PACKAGE...]: those not installed, of the given ones or of all.
missing_packages() {
  local p
  [ $# -gt 0 ] || set -- "${OVC_PACKAGES[@]}"
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# ensure_packages [PACKAGE...]: installs the missing ones (as root), of the given ones or of all.
ensure_packages() {
  local missing
  missing=$(missing_packages "$@" | tr '\n' ' ')
  [ -z "${missing// }" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: $missing"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
  else
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y $missing" >&2
    exit 1
  fi
}

# Two jobs fit the smallest machine; more where there are more cores.
build_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  [ "$n" -lt 2 ] && n=2
  echo "$n"
}
