# Installation and the Debian package. `cmake --install` puts the program in
# bin/, its manual page in share/man/man1/, the systemd unit in
# CORVEXIS_SYSTEMD_UNIT_DIR and the example settings, the README with the
# notes it links to, the examples, the changelog and the copyright file in
# share/doc/corvexis/; `cpack` (in the build folder) turns the same files into
# corvexis_<version>_amd64.deb, whose dependencies dpkg-shlibdeps reads from
# the shared libraries the program links, plus the two it loads itself. The
# version is the one of project(), and the changelog's newest entry names it.
include(GNUInstallDirs)
set(CORVEXIS_SYSTEMD_UNIT_DIR /lib/systemd/system
    CACHE PATH "Where the systemd unit is installed (absolute: the same for every prefix)")

# Manual pages are installed compressed, as Debian does.
find_program(CORVEXIS_GZIP gzip REQUIRED)
set(corvexis_man_page ${CMAKE_BINARY_DIR}/corvexis.1.gz)
add_custom_command(OUTPUT ${corvexis_man_page}
  COMMAND ${CORVEXIS_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/docs/corvexis.1 > ${corvexis_man_page}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/corvexis.1
  VERBATIM)
add_custom_target(corvexis_man_page ALL DEPENDS ${corvexis_man_page})

# So is the changelog, without a time stamp in the gzip header, so that the
# package is the same from one build to the next.
set(corvexis_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${corvexis_changelog}
  COMMAND ${CORVEXIS_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${corvexis_changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(corvexis_changelog ALL DEPENDS ${corvexis_changelog})

install(TARGETS corvexis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped program (the package's) also loses the compiler's version notes,
# which nothing reads, as Debian's own packages do.
find_program(CORVEXIS_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy REQUIRED)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CORVEXIS_OBJCOPY}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/corvexis\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${corvexis_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES examples/systemd/corvexis@.service DESTINATION ${CORVEXIS_SYSTEMD_UNIT_DIR})
install(FILES corvexis.toml README.md ${corvexis_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README links to these by their place in the repository, docs/.
install(FILES docs/architecture.md docs/performance.md docs/reliability.md docs/scaling.md
              docs/web-chat.png docs/web-chat-200.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The copyright file in Debian's machine-readable form; the licence's text is
# the system's own, /usr/share/common-licenses/GPL-3.
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The unit is installed where systemd finds it, not again among the examples.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN systemd EXCLUDE)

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
  # The manual page renders without a groff warning; the package builds, is
  # clean for lintian, carries the right control fields and a hardened
  # program, and that program runs from the unpacked tree; the systemd unit is
  # rated 2.0 or lower and keeps the program serving in its sandbox (skipped
  # without root); nginx accepts the example configurations; scripts/run
  # builds the program alone and quietly.
  add_test(NAME man_page
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/man_page_test.sh ${CMAKE_SOURCE_DIR}/docs/corvexis.1
      ${PROJECT_VERSION})
  # The hardening is checked where the build has it (not under the sanitizers).
  if(CORVEXIS_HARDEN)
    set(corvexis_hardened hardened)
  else()
    set(corvexis_hardened not-hardened)
  endif()
  add_test(NAME debian_package
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/debian_package_test.sh
      ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${corvexis_hardened})
  add_test(NAME systemd_unit
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/systemd_unit_test.sh
      ${CMAKE_SOURCE_DIR}/examples/systemd/corvexis@.service ${CMAKE_BINARY_DIR}/corvexis
      ${CMAKE_SOURCE_DIR}/docs/corvexis.1)
  add_test(NAME nginx_examples
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/nginx_config_test.sh ${CMAKE_SOURCE_DIR}/examples)
  add_test(NAME run_script
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/run_script_test.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(man_page debian_package systemd_unit nginx_examples run_script PROPERTIES
    LABELS package TIMEOUT 300 FIXTURES_REQUIRED test_tools)
  set_tests_properties(systemd_unit PROPERTIES SKIP_RETURN_CODE 77)
endif()
