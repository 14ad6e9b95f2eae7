# The fuzz target of the reader of Ollama's HTTP answers (heads, lengths,
# chunks), for inclusion from fuzz/CMakeLists.txt in a clang build. The reader
# is compiled in directly: the rest of its module runs on Asio coroutines.
# Run: scripts/fuzz SECONDS response_reader
add_executable(response_reader_fuzzer ${CMAKE_CURRENT_LIST_DIR}/response_reader_fuzzer.cpp
  ${CMAKE_SOURCE_DIR}/llm/src/response_reader.cpp ${CMAKE_SOURCE_DIR}/llm/src/answer_bytes.cpp
  ${CMAKE_SOURCE_DIR}/llm/src/status_line.cpp)
# The exact-size buffer of the tests, a header of its own.
target_include_directories(response_reader_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/llm/src
  ${CMAKE_SOURCE_DIR}/tests/support/include)
target_link_libraries(response_reader_fuzzer PRIVATE corvexis::support)
target_compile_options(response_reader_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(response_reader_fuzzer PRIVATE -fsanitize=fuzzer)
