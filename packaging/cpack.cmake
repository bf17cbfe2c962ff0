# The Debian package: "cpack -G DEB" in the build folder writes
# kestrelo_<version>_<arch>.deb. Its library dependencies are found by
# dpkg-shlibdeps (dpkg-dev) from the installed executables, so they name
# Debian's runtime packages; the data the window loads at run time (fonts,
# Qt's translations, platform and SVG plugins) is named explicitly.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrelo developers")
set(CPACK_PACKAGE_CONTACT "Kestrelo developers <dev@kestrelo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collects marketplace shop items into data packages")
set(CPACK_PACKAGE_DESCRIPTION [=[
Kestrelo collects item links (one item, one category of a shop or a
whole shop) into an item list and generates a data package from it: a
CSV file in the seller tool's import layout with the items' pictures
beside it. It comes with kestrelo-cli, a command-line front end, and
kestrelo-sandbox, a substitute marketplace on loopback for trying it out.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kestrelo developers <dev@kestrelo.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# "spreadsheet --open" and the window open files and addresses with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
if(TARGET kestrelo)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, qt6-translations-l10n, qt6-qpa-plugins, libqt6svg6")
endif()

include(CPack)
