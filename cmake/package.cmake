# The Debian package: `cpack -G DEB` in a build folder, after building the service and
# cron-preview, makes ondrel-core-timer-sensor_VERSION_ARCH.deb from the install rules under
# /usr, plus the files only a package carries (packaging/CMakeLists.txt, component "deb"): the
# settings as a conffile, the changelog, the copyright notice and the lintian overrides. Its
# maintainer scripts (packaging/deb/postinst, prerm, postrm) tell systemd of installs, upgrades
# and removals as Debian's packaged services do, bar enabling or starting the service on a
# first install: it has no usable settings until an operator writes them.
set(ONDREL_PACKAGE_MAINTAINER "Ondrel timer sensor maintainers <timer-sensor@ondrel.example.com>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The default component holds what every install has; "deb" is left out of plain installs.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ONDREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "timer rules of the Ondrel automation platform as events")
# CPack puts the summary on the Description line itself; this is the text beneath it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"A long-running service that keeps one timer per active timer rule of the
Ondrel platform (a fixed interval, a cron schedule or one date and time) and
creates an event through the platform's HTTP API each time a timer fires. It
follows rule lifecycle messages from a RabbitMQ broker and runs under systemd
in a sandbox, as a throwaway user.
.
The package also holds cron-preview, which prints the next due times of a
cron expression.")
# The libraries the programs link, as dpkg-shlibdeps reads them from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Strict permissions: the scripts 0755 and the conffiles list 0644, whatever the checkout's.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
