# Release artefacts, made with CPack by `cmake --build --preset <preset> --target package`:
#   mingw    orvane-update-<version>-win64.zip: orvane-update.exe, README.txt (English and
#            Chinese) and LICENSE.txt, in a folder of the same name
#   default  orvane-update_<version>_<arch>.deb: whatever `cmake --install` installs (the
#            program, the udev rule, and the man page and completion where the build has them)
#            under /usr, with a post-install script that reloads the udev rules
# The version is the project's VERSION, as everywhere else.
set(ORV_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

set(CPACK_PACKAGE_NAME "orvane-update")
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the Orvane USB game controller")
set(CPACK_PACKAGE_DESCRIPTION
    "Finds the Orvane USB game controller in boot-loader or application mode, shows its firmware\nversion and writes a firmware package (*.dat) into it, with progress and a clear result.")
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
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvane-update RENAME copyright)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvane Update developers <orvane-update@users.noreply.github.com>")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends from the libraries the program is linked with (dpkg-shlibdeps, of dpkg-dev), with
  # their versions: libhidapi-hidraw0 and libudev1, and the C and C++ runtime.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${ORV_PACKAGING_DIR}/postinst;${ORV_PACKAGING_DIR}/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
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
  add_test(NAME orv_deb_package
           COMMAND bash ${ORV_PACKAGING_DIR}/test-deb.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(orv_deb_package PROPERTIES LABELS "release" TIMEOUT 300)
endif()
