# The server's environment: profiles, folders, configuration file, logging,
# device identifier and host name, and where the history lives. Shared with
# tm-sync, so no HTTP code here.
add_library(tm-server-env
  ${CMAKE_CURRENT_LIST_DIR}/src/env/profile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/env/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/env/server_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/env/query_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/env/logging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/env/device_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/env/hostname.cpp
  # Where the history lives: folders, the database path, misplaced folders,
  # their migration and the recovery of earlier histories.
  ${CMAKE_CURRENT_LIST_DIR}/src/history/dirs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/history/db_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/history/dir_listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/history/legacy_testing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/history/misplaced.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/history/migration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/history/recovery_sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/history/recovery_sources_write.cpp
)
target_include_directories(tm-server-env PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# The configuration reader compiles its own TOML 1.1 copy of toml++
# (tm_server/toml11.hpp): the headers only, not the stock shared library.
target_include_directories(tm-server-env PRIVATE ${TOMLPP_INCLUDE_DIRS})
# tm-http for its log targets and default body limits only; no HTTP code runs here.
target_link_libraries(tm-server-env PUBLIC tm-models tm-platform tm-http PRIVATE tm-datastore)

file(GLOB tm_server_env_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/env/*.cpp)
tm_add_test(tm-server-env-tests SOURCES ${tm_server_env_tests} LIBS tm-server-env tm-datastore-internals tm-http tm-testsupport)
# The stock toml++ library beside the configuration reader's own TOML 1.1
# copy (toml11_test.cpp); the README's folder table is read by a test.
if(TARGET tm-server-env-tests)
  target_link_libraries(tm-server-env-tests PRIVATE PkgConfig::TOMLPP)
  target_compile_definitions(tm-server-env-tests PRIVATE TM_README_PATH="${PROJECT_SOURCE_DIR}/README.md")
  target_include_directories(tm-server-env-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/readme)
endif()
