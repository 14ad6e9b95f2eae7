# The API port with TLS on: ClientHello bytes, clear text and prefaces, or a
# real handshake with any ALPN list and then any bytes, through the server's
# TLS connection code over a socket pair.
# Run: scripts/fuzz SECONDS tls_choice
add_executable(tls_choice_fuzzer ${CMAKE_CURRENT_LIST_DIR}/tls_choice_fuzzer.cpp)
target_link_libraries(tls_choice_fuzzer PRIVATE corvexis::server OpenSSL::SSL)
target_include_directories(tls_choice_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/server/src)
target_compile_options(tls_choice_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(tls_choice_fuzzer PRIVATE -fsanitize=fuzzer)
