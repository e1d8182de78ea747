# The program: command line, probe, start-up, routes.
find_package(CLI11 REQUIRED)

add_library(tm-server-startup
  src/opts.cpp
  src/probe.cpp
)
target_include_directories(tm-server-startup PUBLIC include)
target_link_libraries(tm-server-startup PUBLIC tm-models tm-platform CLI11::CLI11)

tm_add_test(tm-server-startup-tests
  SOURCES tests/startup/opts_test.cpp tests/startup/probe_test.cpp
  LIBS tm-server-startup)
