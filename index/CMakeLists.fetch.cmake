# Concurrent index fetching and the shared cache: target tarnwick_index_fetch,
# with the path and staged-file helpers it uses from the platform layer.
find_package(simdjson REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

add_library(tarnwick_platform_paths STATIC ${CMAKE_CURRENT_LIST_DIR}/../platform/paths.cpp)
target_include_directories(tarnwick_platform_paths PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_options(tarnwick_platform_paths PRIVATE -Wall -Wextra)

add_library(tarnwick_index_fetch STATIC
  ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simple_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zip_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wheel_metadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/downloads.cpp)
target_include_directories(tarnwick_index_fetch PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(tarnwick_index_fetch
  PUBLIC tarnwick_platform_paths
  PRIVATE CURL::libcurl simdjson::simdjson OpenSSL::Crypto ZLIB::ZLIB nlohmann_json::nlohmann_json)
target_compile_options(tarnwick_index_fetch PRIVATE -Wall -Wextra)
