# shellcheck shell=bash disable=SC2034 # QV_PACKAGES is read by the scripts that source this list
# The Debian 12 packages Quaverly needs to build, test and demo. One list, sourced by scripts/setup.
QV_PACKAGES=(
    # toolchain
    build-essential cmake ninja-build ccache pkg-config git ca-certificates xz-utils clang-format shellcheck
    clang libclang-rt-14-dev
    # tests and benchmarks (python3 is the program the desktop calls' "python.exe" starts)
    libgtest-dev libgmock-dev libbenchmark-dev python3-minimal
    # DNS-SD, and the real-time broker on the system bus
    libavahi-client-dev libdbus-1-dev avahi-daemon avahi-utils dbus iproute2
    # sample-rate conversion, spectrum, images
    libzita-resampler-dev libfftw3-dev libpng-dev libcairo2-dev
    # editor tests and audio checks
    xvfb x11-apps x11-utils x11-xkb-utils xdotool sox
    # VSTGUI on X11
    libx11-xcb-dev libxcb-util-dev libxcb-cursor-dev libxcb-xkb-dev libxkbcommon-dev
    libxkbcommon-x11-dev libfontconfig1-dev libpango1.0-dev libxcb-keysyms1-dev
    libfreetype-dev libglib2.0-dev
    # the SDK's VSTGUI build configures its standalone library, which looks for gtkmm
    libgtkmm-3.0-dev
    # the browser gateway (Boost.Beast, header-only) and its browser test (node and
    # puppeteer-core come from scripts/setup)
    libboost-dev chromium
    # the Debian package (cpack -G DEB) and its install test on a clean Debian 12
    dpkg-dev debootstrap zstd
    # the tools' man pages, made from their --help and --version
    help2man
)
