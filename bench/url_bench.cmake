# The URL parser's benchmark, for inclusion from bench/CMakeLists.txt:
# include(${CMAKE_CURRENT_SOURCE_DIR}/url_bench.cmake)
add_executable(url_bench ${CMAKE_CURRENT_LIST_DIR}/url_bench.cpp)
target_link_libraries(url_bench PRIVATE corvexis::url PkgConfig::CURL benchmark::benchmark)
