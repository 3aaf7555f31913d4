# What `cmake --install` places, and the Debian package CPack builds from it
# (`cmake --workflow --preset package`, see the README).
#
#   <bindir>/halvora-mqtt-bridged, <bindir>/halvora-dds
#   <prefix>/lib/systemd/system/halvora-mqtt-bridged.service   (Type=notify, hardened)
#   <prefix>/lib/sysusers.d/halvora-mqtt-bridged.conf           (the service's user "halvora")
#   <sysconfdir>/halvora-mqtt-bridged/bridge.yaml               (the example, a conffile)
#   <docdir>/examples/bridge.yaml
#   <mandir>/man8/halvora-mqtt-bridged.8, <mandir>/man1/halvora-dds.1
include(GNUInstallDirs)
# CPack packages what the build made; it must not start building the test suites of a dev
# tree first. (`cmake --install` never builds; the package workflow builds before it packages.)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(HALVORA_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")
set(HALVORA_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the sysusers.d entry is installed, relative to the prefix")
set(HALVORA_CONFIG_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/halvora-mqtt-bridged/bridge.yaml")

configure_file(${PROJECT_SOURCE_DIR}/dist/systemd/halvora-mqtt-bridged.service.in
               ${PROJECT_BINARY_DIR}/dist/halvora-mqtt-bridged.service @ONLY)

install(TARGETS halvora-mqtt-bridged halvora-dds RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/dist/halvora-mqtt-bridged.service
        DESTINATION ${HALVORA_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/dist/systemd/halvora-mqtt-bridged.sysusers
        DESTINATION ${HALVORA_SYSUSERS_DIR} RENAME halvora-mqtt-bridged.conf)
install(FILES ${PROJECT_SOURCE_DIR}/examples/bridge.yaml
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/halvora-mqtt-bridged)
install(FILES ${PROJECT_SOURCE_DIR}/examples/bridge.yaml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/halvora-mqtt-bridged/examples)
install(FILES ${PROJECT_SOURCE_DIR}/dist/man/halvora-mqtt-bridged.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/dist/man/halvora-dds.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvora-mqtt-bridged)
# The version the daemon reports on /catalog, in Debian's spelling (~ sorts before the release).
set(CPACK_PACKAGE_VERSION "1.0.0~rc.6")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DDS to MQTT 5 bridge daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "halvora-mqtt-bridged joins a DDS domain with its own DDSI-RTPS participant and connects to \
an MQTT 5 broker; along configured routes it forwards samples between DDS topics and MQTT topics. \
The package holds the daemon, its systemd unit, the halvora-dds command-line tool and an \
example configuration.")
set(CPACK_PACKAGE_CONTACT "halvora-mqtt-bridged maintainers <halvora-mqtt-bridged@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies (libc6, libssl3, libstdc++6, libgcc-s1) from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The postinst creates the service's user with systemd-sysusers.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers")
# A broker on the same machine is the common set-up and what the example configuration expects,
# but the bridge may as well use one elsewhere.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mosquitto")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto-clients")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/conffiles ${PROJECT_SOURCE_DIR}/dist/debian/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/prerm ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
