# Installing and packaging, the way Linux users expect:
#
#   cmake --install build/release                   bundle and tools under /usr/local
#   cmake --install build/release --prefix /usr     Quaverly.vst3 in /usr/lib/vst3, tools in /usr/bin
#   (cd build/release && cpack -G DEB)              quaverly_<version>_<arch>.deb of the same files
#
# The bundle goes to <prefix>/lib/vst3 (not the multiarch library directory:
# /usr/lib/vst3 and /usr/local/lib/vst3 are where Linux hosts look), the
# command-line tools to <prefix>/bin (qv_add_tool). The bundle's separate
# debug file stays in the build tree.

if(TARGET Quaverly)
    install(DIRECTORY ${QV_BUNDLE_PATH} DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS
            COMPONENT bundle PATTERN "*.dbg" EXCLUDE)
    # --strip (and the package) strip the bundle's library like the tools.
    install(CODE [[
        if(CMAKE_INSTALL_DO_STRIP)
            file(GLOB_RECURSE qv_bundle_libs
                 "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/vst3/Quaverly.vst3/Contents/*.so")
            foreach(lib ${qv_bundle_libs})
                execute_process(COMMAND strip --strip-unneeded "${lib}")
            endforeach()
        endif()
    ]] COMPONENT bundle)
endif()

# The licence of the whole and of everything bundled or linked, where Debian
# keeps it; the full GPL text ships in the source tree as LICENSE.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright DESTINATION share/doc/quaverly
        COMPONENT tools)

set(CPACK_PACKAGE_NAME quaverly)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_VENDOR "Quaverly")
set(QV_PACKAGE_MAINTAINER "Quaverly developers <quaverly@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live-streaming VST 3 effects for Linux hosts")
set(CPACK_PACKAGE_DESCRIPTION
    "Quaverly BX publishes its track as a live stream from a small TCP station "
    "advertised with DNS-SD and as a local tap. Quaverly RX finds stations on this "
    "computer and the local network and mixes the chosen one into its track. "
    "Installs Quaverly.vst3 into /usr/lib/vst3 and six command-line tools with "
    "their manual pages: quaverly-host (runs either plug-in without a DAW), "
    "quaverly-rx (finds stations, records or plays one), quaverly-listen (reports "
    "what a station sends), quaverly-tap (follows a local tap), quaverly-frames "
    "(renders the visualizer to PNG) and quaverly-web (lets any browser on the "
    "network hear a station).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The libraries the bundle and the tools load, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stations are advertised and found on the network through the system's mDNS
# daemon; without it everything else still works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon")
set(CPACK_GENERATOR DEB)
include(CPack)
