# The program: command line, probe, start-up, routes.
find_package(CLI11 REQUIRED)
find_package(OpenSSL REQUIRED)

add_library(tm-server-cache src/endpoints/query_cache.cpp)
target_include_directories(tm-server-cache PUBLIC include)
target_link_libraries(tm-server-cache PUBLIC tm-models OpenSSL::Crypto)
tm_add_test(tm-server-cache-tests SOURCES tests/cache/query_cache_test.cpp LIBS tm-server-cache)

add_library(tm-server-startup
  src/opts.cpp
  src/probe.cpp
)
target_include_directories(tm-server-startup PUBLIC include)
target_link_libraries(tm-server-startup PUBLIC tm-models tm-platform CLI11::CLI11)

tm_add_test(tm-server-startup-tests
  SOURCES tests/startup/opts_test.cpp tests/startup/probe_test.cpp
  LIBS tm-server-startup)
