# The differential fuzz target of the two Ollama exchanges (built-in and curl)
# against one fake server, for inclusion from fuzz/CMakeLists.txt in a clang
# build. Run: scripts/fuzz SECONDS ollama_exchange
add_executable(ollama_exchange_fuzzer ${CMAKE_CURRENT_LIST_DIR}/ollama_exchange_fuzzer.cpp)
target_link_libraries(ollama_exchange_fuzzer PRIVATE corvexis::llm)
target_include_directories(ollama_exchange_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/llm/src)
target_compile_options(ollama_exchange_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(ollama_exchange_fuzzer PRIVATE -fsanitize=fuzzer)
# The parts of the exchanges without coroutines learn coverage too: the
# reader of answers, curl's callbacks and the reading of the answer's JSON.
set_source_files_properties(${CMAKE_SOURCE_DIR}/llm/src/response_reader.cpp
  ${CMAKE_SOURCE_DIR}/llm/src/curl_transfer.cpp
  DIRECTORY ${CMAKE_SOURCE_DIR}/llm
  PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
target_compile_options(corvexis_llm_answer PRIVATE -fsanitize=fuzzer-no-link)
