# Packaging.cmake: the Debian package, made in a build directory with `cpack -G DEB`.
#
# The package holds what `cmake --install` lays out, with /usr as the prefix:
# the daemon in /usr/sbin, the bundled plugins in the default plugin
# directory, the example configuration package (a conffile), the systemd
# unit, the manual page and the documentation, with the copyright file and
# the Debian changelog. Built with -DTESSARYD_DPKG_BUILDFLAGS=ON it carries
# the distribution's hardening.

set(TESSARYD_PACKAGE_MAINTAINER "tessaryd maintainers <maintainers@tessaryd.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaryd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TESSARYD_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "forking TCP server whose requests are handled by Lua plugins")
set(CPACK_PACKAGE_DESCRIPTION "\
tessaryd loads Lua 5.1 plugins from a directory, runs their start-up hooks
and listens on a TCP port. Every connection is served by a forked worker
whose plugins read the request and write the answer through four socket
functions. Its settings come from the UCI configuration package
/etc/config/tessaryd. The bundled plugins make it a small web server.")

# Everything, the absolute destinations (/etc/config, /usr/lib/tessaryd)
# included, is installed below the staging directory through DESTDIR; without
# it those would be written into the building machine's own tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Directories that the install makes on its way get the usual modes, whatever
# the umask of the one who builds the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The Debian revision makes the package non-native: its changelog is
# changelog.Debian.gz, whose first entry names this version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Programs and libraries installed as targets are stripped of their debug
# symbols. (CPack's own -dbgsym package lists its files in md5sums under
# the staging path, which dpkg and lintian refuse.)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the libraries the daemon links: the C and C++
# runtimes and the Lua runtime of this build (liblua5.1-0 or libluajit-5.1-2),
# for tessaryd.crypto libssl3 (libcrypto) and libcrypt1, and for
# tessaryd.wsframe libnettle8.
# The demo site loads the JSON module at run time, HTTPS lua-sec; the system
# calls the web plugins make are in our own tessaryd.conn.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "lua-cjson, lua-zlib, lua-sec")

# The configuration package belongs to the administrator once installed:
# dpkg keeps local changes to a conffile across upgrades. The maintainer
# scripts enable, start, stop and purge the service as Debian's helpers do.
set(conffiles ${CMAKE_BINARY_DIR}/package/conffiles)
file(WRITE ${conffiles} "/etc/config/tessaryd\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${conffiles}
  ${PROJECT_SOURCE_DIR}/dist/postinst ${PROJECT_SOURCE_DIR}/dist/prerm ${PROJECT_SOURCE_DIR}/dist/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(GNUInstallDirs)
set(changelog ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/dist/changelog.Debian > ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/dist/changelog.Debian
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${changelog})
install(FILES ${PROJECT_SOURCE_DIR}/dist/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian reports and does not apply to this package, with the reasons.
install(FILES ${PROJECT_SOURCE_DIR}/dist/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME tessaryd)

include(CPack)
