# Release artefacts, made with CPack by `cmake --build --preset <preset> --target package`:
#   mingw    orvane-update-<version>-win64.zip: orvane-update.exe, README.txt (English and
#            Chinese) and LICENSE.txt, in a folder of the same name
#   default  orvane-update_<version>_<arch>.deb: the `cli` component of `cmake --install` (the
#            program, the udev rule, and the man page and completion where the build has them)
#            under /usr, with a post-install script that reloads the udev rules
#            orvane-update-gui_<version>_<arch>.deb, where the window is built: the `gui`
#            component (the window, its desktop entry, metainfo and icons), depending on the
#            orvane-update of the same version, so that the command-line package stays
#            without Qt
# The version is the project's VERSION, as everywhere else.
set(ORV_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

set(CPACK_PACKAGE_NAME "orvane-update")
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# A checksum file beside each artefact, for the download page.
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Into packages/ of the folder cpack runs in: build/<preset>/packages/ for the package target.
set(CPACK_OUTPUT_FILE_PREFIX packages)

if(WIN32)
  # Windows readers open these in Notepad: CRLF line ends. The README's Chinese half needs a
  # UTF-8 byte-order mark: the Notepad of older Windows (7 is supported) reads a file without
  # one in the system's ANSI code page, and the Chinese comes out garbled. The mark is made
  # here, not kept in the template, where an editor would drop it without a trace.
  string(ASCII 239 187 191 orv_utf8_bom)
  file(READ ${ORV_PACKAGING_DIR}/README-windows.txt.in orv_readme_template)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                         ${ORV_PACKAGING_DIR}/README-windows.txt.in)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/README.txt
       CONTENT "${orv_utf8_bom}${orv_readme_template}" @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/packaging/LICENSE.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/README.txt ${CMAKE_BINARY_DIR}/packaging/LICENSE.txt
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "orvane-update-${PROJECT_VERSION}-win64")
else()
  include(GNUInstallDirs)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvane-update RENAME copyright
          COMPONENT cli)
  set(CPACK_GENERATOR DEB)
  # A package for each component: orvane-update (cli), and orvane-update-gui (gui) where the
  # window is built. Named explicitly, so that an install rule left without a component cannot
  # slip into a package of its own.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL cli)
  set(CPACK_DEBIAN_CLI_PACKAGE_NAME orvane-update)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvane Update developers <orvane-update@users.noreply.github.com>")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Each package's own summary (the first line) and description. CPACK_PACKAGE_DESCRIPTION_SUMMARY
  # stays unset: CPack would put that one line above both.
  set(CPACK_DEBIAN_CLI_DESCRIPTION
      "firmware updater for the Orvane USB game controller\nFinds the Orvane USB game controller in boot-loader or application mode, shows its firmware\nversion and writes a firmware package (*.dat) into it, with progress and a clear result.")
  # Depends from the libraries each package's programs are linked with (dpkg-shlibdeps, of
  # dpkg-dev), with their versions: libhidapi-hidraw0 and libudev1, the C and C++ runtime, and
  # the Qt 6 libraries for the window.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA "${ORV_PACKAGING_DIR}/postinst;${ORV_PACKAGING_DIR}/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  if(TARGET orvane-update-gui)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvane-update-gui RENAME copyright
            COMPONENT gui)
    list(APPEND CPACK_COMPONENTS_ALL gui)
    set(CPACK_DEBIAN_GUI_PACKAGE_NAME orvane-update-gui)
    set(CPACK_DEBIAN_GUI_DESCRIPTION
        "firmware updater for the Orvane USB game controller, in a window\nThe updater's window on the desktop, for users who never open a terminal: it finds the\nOrvane USB game controller, shows its firmware version in the title and writes a\nfirmware package (*.dat) into it with a progress bar and a clear result.")
    # The window is the command-line package's program in another form: it needs that
    # package's udev rule to reach the controller, and is only tested against its own version.
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
    set(CPACK_COMPONENT_GUI_DEPENDS cli)
  endif()
  # `cmake --install` with its /usr/local prefix puts the udev rule into /etc/udev/rules.d,
  # the administrator's folder; a package's rules belong in /usr/lib/udev/rules.d.
  set(CPACK_PRE_BUILD_SCRIPTS "${ORV_PACKAGING_DIR}/deb-layout.cmake")
endif()

include(CPack)

# Each artefact built, looked into and unpacked into a scratch folder by its own test. The
# sanitizer builds are never released.
if(ORV_BUILD_TESTS AND WIN32)
  add_test(NAME orv_zip_package
           COMMAND bash ${ORV_PACKAGING_DIR}/test-zip.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(orv_zip_package PROPERTIES LABELS "release" TIMEOUT 300)
endif()
if(ORV_BUILD_TESTS AND NOT WIN32 AND ORV_LINUX_DEVICE AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  # With the window built, both packages are looked into; without it, the command-line one alone.
  add_test(NAME orv_deb_package
           COMMAND bash ${ORV_PACKAGING_DIR}/test-deb.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
                   "$<IF:$<TARGET_EXISTS:orvane-update-gui>,with-gui,without-gui>")
  set_tests_properties(orv_deb_package PROPERTIES LABELS "release" TIMEOUT 300)
endif()
