# Installation and the Debian package. `cmake --install` puts the program in
# bin/, its manual page in share/man/man1/ and the example settings, the
# examples and the licence in share/doc/corvexis/; `cpack` (in the build
# folder) turns the same files into corvexis_<version>_amd64.deb, whose
# dependencies dpkg-shlibdeps reads from the shared libraries the program
# links, plus the two it loads itself. The version is the one of project().
include(GNUInstallDirs)

# Manual pages are installed compressed, as Debian does.
find_program(CORVEXIS_GZIP gzip REQUIRED)
set(corvexis_man_page ${CMAKE_BINARY_DIR}/corvexis.1.gz)
add_custom_command(OUTPUT ${corvexis_man_page}
  COMMAND ${CORVEXIS_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/docs/corvexis.1 > ${corvexis_man_page}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/corvexis.1
  VERBATIM)
add_custom_target(corvexis_man_page ALL DEPENDS ${corvexis_man_page})

install(TARGETS corvexis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${corvexis_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES corvexis.toml README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvexis)
set(CPACK_PACKAGE_VENDOR "Corvexis")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvexis developers <dev@corvexis.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal AI assistant for security work, with an HTTP API")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Corvexis sends each line typed at its prompt, as one chat turn, to the chat\n"
  "endpoint of an Ollama server and prints the model's answer. The same turn is\n"
  "offered to other programs and web pages through an HTTP API.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://corvexis.dev")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl and ICU are loaded while the program runs (llm/src/curl_loader.cpp,
# support/src/icu.cpp), not linked, so dpkg-shlibdeps does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88.1), libicu72")
include(CPack)

if(CORVEXIS_TESTS)
  # The manual page renders without a groff warning; the package builds,
  # carries the right control fields and its program runs from the unpacked
  # tree; the example systemd unit keeps the program serving; nginx accepts
  # the example configurations.
  add_test(NAME man_page
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/man_page_test.sh ${CMAKE_SOURCE_DIR}/docs/corvexis.1)
  add_test(NAME debian_package
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/debian_package_test.sh
      ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  add_test(NAME systemd_unit
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/systemd_unit_test.sh
      ${CMAKE_SOURCE_DIR}/examples/systemd/corvexis@.service ${CMAKE_BINARY_DIR}/corvexis)
  add_test(NAME nginx_examples
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/nginx_config_test.sh ${CMAKE_SOURCE_DIR}/examples)
  set_tests_properties(man_page debian_package systemd_unit nginx_examples PROPERTIES
    LABELS package TIMEOUT 300 FIXTURES_REQUIRED test_tools)
endif()
