# The HTTP framework layer: our request/reply model, hooks, routes and
# catchers over Beast. Asio and Beast are compiled once (beast_build.cpp) and
# stay out of the public headers.
find_package(Boost 1.81 REQUIRED)

add_library(tm-server-framework
  src/endpoints/beast_build.cpp
  src/endpoints/catchers.cpp
  src/endpoints/error_page.cpp
  src/endpoints/headers.cpp
  src/endpoints/http_server.cpp
  src/endpoints/http_status.cpp
  src/endpoints/limits.cpp
  src/endpoints/request.cpp
  src/endpoints/response.cpp
  src/endpoints/route.cpp
  src/endpoints/static_files.cpp
  src/endpoints/transport.cpp
  src/endpoints/uri.cpp
  src/endpoints/util.cpp
)
target_include_directories(tm-server-framework PUBLIC include)
target_link_libraries(tm-server-framework PUBLIC tm-models tm-platform tm-datastore PRIVATE Boost::headers)
target_compile_definitions(tm-server-framework PRIVATE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)

tm_add_test(tm-server-framework-tests
  SOURCES
    tests/framework/running_server.cpp
    tests/framework/routing_test.cpp
    tests/framework/uri_test.cpp
    tests/framework/util_test.cpp
    tests/framework/server_test.cpp
    tests/framework/static_files_test.cpp
  LIBS tm-server-framework tm-testsupport)
if(TARGET tm-server-framework-tests)
  target_include_directories(tm-server-framework-tests PRIVATE tests/framework)
endif()
