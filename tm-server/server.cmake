# The program: command line, probe, start-up, routes. Its headers live in
# src/tm_server/: the libraries below are the program's own parts, linked
# by nothing outside tm-server, so src/ is their include path.
find_package(OpenSSL REQUIRED)

add_library(tm-server-cache src/endpoints/query_cache.cpp)
target_include_directories(tm-server-cache PUBLIC src)
target_link_libraries(tm-server-cache PUBLIC tm-models OpenSSL::Crypto)
tm_add_test(tm-server-cache-tests DIRS tests/cache LIBS tm-server-cache)

# The web client's files, embedded from TM_WEBUI_DIR when it is given.
set(TM_WEBUI_DIR "" CACHE PATH "Built web client to embed in tm-server")
include(${PROJECT_SOURCE_DIR}/cmake/embed_webui.cmake)
tm_embed_webui(${CMAKE_CURRENT_BINARY_DIR}/webui_assets.cpp)
add_library(tm-server-assets src/endpoints/assets.cpp ${CMAKE_CURRENT_BINARY_DIR}/webui_assets.cpp)
target_include_directories(tm-server-assets PUBLIC src)
target_link_libraries(tm-server-assets PUBLIC tm-platform)
if(TM_WEBUI_FILES)
  list(TRANSFORM TM_WEBUI_FILES PREPEND "${TM_WEBUI_DIR}/" OUTPUT_VARIABLE webui_abs)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/webui_assets.cpp PROPERTIES OBJECT_DEPENDS "${webui_abs}")
endif()
tm_add_test(tm-server-assets-tests DIRS tests/assets LIBS tm-server-assets tm-testsupport-core)

# The embedding step itself, over a small fixture bundle.
if(TM_BUILD_TESTS)
  tm_embed_webui(${CMAKE_CURRENT_BINARY_DIR}/webui_fixture_assets.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/assets/webui-fixture)
  add_library(tm-server-assets-fixture src/endpoints/assets.cpp ${CMAKE_CURRENT_BINARY_DIR}/webui_fixture_assets.cpp)
  target_include_directories(tm-server-assets-fixture PUBLIC src)
  target_link_libraries(tm-server-assets-fixture PUBLIC tm-platform)
  tm_add_test(tm-server-assets-embedded-tests DIRS tests/assets_embedded LIBS tm-server-assets-fixture)
endif()

# The access checks every request passes.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
add_library(tm-server-access src/endpoints/cors.cpp src/endpoints/access_checks.cpp)
target_include_directories(tm-server-access PUBLIC src)
target_link_libraries(tm-server-access PUBLIC tm-platform PkgConfig::RE2 OpenSSL::Crypto)
tm_add_test(tm-server-access-tests DIRS tests/access LIBS tm-server-access)

add_library(tm-server-startup
  src/opts.cpp
  src/probe.cpp
  src/memory_release.cpp
)
target_include_directories(tm-server-startup PUBLIC src)
target_link_libraries(tm-server-startup PUBLIC tm-models tm-platform PRIVATE tm-env-cli)

tm_add_test(tm-server-startup-tests DIRS tests/startup
  LIBS tm-server-startup tm-testsupport-core)

# The REST API's error reply, its JSON body guard and its catchers.
add_library(tm-server-api src/endpoints/api_json.cpp src/endpoints/catchers.cpp)
target_include_directories(tm-server-api PUBLIC src)
target_link_libraries(tm-server-api PUBLIC tm-http tm-models tm-datastore)

# The API's JSON error reply, its catchers and the body guard (the
# framework's own tests are in tm-http/tests).
tm_add_test(tm-server-framework-tests DIRS tests/framework
  LIBS tm-server-api)

# The assembled server and the program.
add_library(tm-server-app
  src/endpoints/server_state.cpp
  src/endpoints/access_hooks.cpp
  src/endpoints/info.cpp
  src/endpoints/root.cpp
  src/endpoints/routes.cpp
  src/endpoints/server.cpp
  src/startup.cpp
  src/endpoints/params.cpp
  src/endpoints/time_param.cpp
  src/endpoints/hostname_rule.cpp
  src/endpoints/bucket.cpp
  src/endpoints/events_read.cpp
  src/endpoints/staged_reply.cpp
  src/endpoints/events_write.cpp
  src/endpoints/settings.cpp
  src/endpoints/multipart.cpp
  src/endpoints/import.cpp
  src/endpoints/download.cpp
  src/endpoints/export_download.cpp
  src/endpoints/export.cpp
  src/endpoints/query.cpp
)
target_include_directories(tm-server-app PUBLIC src)
# The asset table is linked by the program, so that a test build can link
# another one.
target_link_libraries(tm-server-app PUBLIC
  tm-server-startup tm-server-cache tm-server-access tm-server-api
  tm-env tm-http tm-datastore tm-query)
find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(tm-server-app PRIVATE ICU::uc)

add_executable(tm-server src/main.cpp)
target_link_libraries(tm-server PRIVATE tm-server-app tm-server-assets)

# The REST resources in process, over an in-memory datastore.
tm_add_test(tm-server-resources-tests DIRS tests/resources
  LIBS tm-server-app tm-server-assets tm-testsupport-http
  INCLUDES tests/resources)

# Import and export downloads, in process (with the resources' fixture).
tm_add_test(tm-server-transfer-tests DIRS tests/transfer SHARED_SOURCES tests/resources/resources_fixture.cpp
  LIBS tm-server-app tm-server-assets tm-testsupport-http
  INCLUDES tests/resources)

if(TM_BUILD_TESTS)
  # The same program with the fixture bundle embedded.
  add_executable(tm-server-fixture-ui src/main.cpp)
  target_link_libraries(tm-server-fixture-ui PRIVATE tm-server-app tm-server-assets-fixture)

  # Black-box tests: they start the real programs.
  tm_add_test(tm-server-blackbox-tests DIRS tests/blackbox
    LIBS tm-testsupport tm-models tm-datastore-internals tm-env)
  target_include_directories(tm-server-blackbox-tests PRIVATE ${PROJECT_SOURCE_DIR}/tm-env/tests/readme)
  target_compile_definitions(tm-server-blackbox-tests PRIVATE
    TM_README_PATH="${PROJECT_SOURCE_DIR}/README.md"
    TM_SERVER_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/blackbox/golden"
    TM_SERVER_FIXTURE_UI_BINARY="$<TARGET_FILE:tm-server-fixture-ui>")
  add_dependencies(tm-server-blackbox-tests tm-server-fixture-ui)
endif()
