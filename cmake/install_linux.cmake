# Install layout and the .deb: the executable, the desktop entry, icons and AppStream file,
# all named by SLM_APP_ID, and the Debian documents a package needs.
include(GNUInstallDirs)

set(SLM_PKG_DIR ${CMAKE_SOURCE_DIR}/packaging/linux)
set(SLM_GEN_DIR ${CMAKE_BINARY_DIR}/packaging)
set(SLM_LICENSE "LicenseRef-proprietary")
set(SLM_MAINTAINER "Starloom developers <maintainers@starloom.dev>")
# Release date of PROJECT_VERSION (AppStream and the Debian changelog).
set(SLM_RELEASE_DATE 2026-12-15)

# Directories in the package are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS starloom RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${SLM_PKG_DIR}/app.desktop.in ${SLM_GEN_DIR}/${SLM_APP_ID}.desktop @ONLY)
configure_file(${SLM_PKG_DIR}/app.metainfo.xml.in ${SLM_GEN_DIR}/${SLM_APP_ID}.metainfo.xml @ONLY)
install(FILES ${SLM_GEN_DIR}/${SLM_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${SLM_GEN_DIR}/${SLM_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(icon_svg ${SLM_PKG_DIR}/icon.svg)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${SLM_APP_ID}.svg)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_pngs)
foreach(size 48 128 256)
  set(png ${SLM_GEN_DIR}/icons/${size}/${SLM_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SLM_GEN_DIR}/icons/${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
    DEPENDS ${icon_svg}
    VERBATIM)
  list(APPEND icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Debian documents: the copyright file, and the changelog (of a native package) and the
# manual page compressed without a time stamp.
execute_process(COMMAND date -u -R -d "${SLM_RELEASE_DATE} 12:00:00"
                OUTPUT_VARIABLE SLM_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${SLM_PKG_DIR}/changelog.in ${SLM_GEN_DIR}/changelog @ONLY)
configure_file(${SLM_PKG_DIR}/starloom.1 ${SLM_GEN_DIR}/starloom.1 COPYONLY)
set(doc_gz)
foreach(doc changelog starloom.1)
  add_custom_command(
    OUTPUT ${SLM_GEN_DIR}/${doc}.gz
    COMMAND gzip -9nkf ${SLM_GEN_DIR}/${doc}
    DEPENDS ${SLM_GEN_DIR}/${doc}
    VERBATIM)
  list(APPEND doc_gz ${SLM_GEN_DIR}/${doc}.gz)
endforeach()
add_custom_target(desktop_files ALL DEPENDS ${icon_pngs} ${doc_gz})
install(FILES ${SLM_PKG_DIR}/copyright ${SLM_GEN_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/starloom)
install(FILES ${SLM_GEN_DIR}/starloom.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME starloom)
set(CPACK_PACKAGE_VENDOR "${SLM_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${SLM_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "notifies of new releases of starred GitHub repositories")
# The Debian long description, in lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Starloom watches the repositories a user has starred on GitHub and marks new\n"
    "releases, or new README commits for repositories without releases. It picks\n"
    "the release file that fits the machine, downloads it with progress, retries\n"
    "and cancellation, and translates release notes into Simplified Chinese.\n"
    "Its interface is a local web page shown in a Chromium-family browser window\n"
    "in application mode, with a menu entry and an icon of its own.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window needs one of these; without any the page opens in the default browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium | google-chrome-stable | microsoft-edge-stable")
if(SLM_HOME_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SLM_HOME_URL}")
endif()
include(CPack)
