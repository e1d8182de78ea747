# The server's environment: profiles, folders, configuration file, logging,
# device identifier and host name. Shared with tm-sync, so no HTTP code here.
add_library(tm-server-env
  ${CMAKE_CURRENT_LIST_DIR}/src/profile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/dir_listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/recovery_sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/recovery_sources_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/migration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/misplaced.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/legacy_testing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/dirs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/db_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/server_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/query_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/device_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/hostname.cpp
)
target_include_directories(tm-server-env PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
target_link_libraries(tm-server-env PUBLIC tm-models tm-platform PRIVATE tm-datastore PkgConfig::TOMLPP)

file(GLOB tm_server_env_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/env/*.cpp)
tm_add_test(tm-server-env-tests SOURCES ${tm_server_env_tests} LIBS tm-server-env tm-datastore tm-testsupport)
