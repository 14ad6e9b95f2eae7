# Chat request reading, head and body to answer, for inclusion from
# fuzz/CMakeLists.txt in a clang build. Run: scripts/fuzz 60 chat_request
# The coroutine that drives the reading sits in a library of its own, built
# without coverage instrumentation and UndefinedBehaviorSanitizer: clang 14
# cannot compile Asio's co_spawn with either ("Cannot represent a difference
# across sections"). AddressSanitizer still covers it.
add_library(chat_request_reading STATIC ${CMAKE_CURRENT_LIST_DIR}/chat_request_reading.cpp)
target_link_libraries(chat_request_reading PUBLIC corvexis::server_request)
target_compile_options(chat_request_reading PRIVATE -fno-sanitize=undefined)
add_executable(chat_request_fuzzer ${CMAKE_CURRENT_LIST_DIR}/chat_request_fuzzer.cpp)
target_link_libraries(chat_request_fuzzer PRIVATE chat_request_reading)
target_compile_options(chat_request_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(chat_request_fuzzer PRIVATE -fsanitize=fuzzer)
