# Builds the front end (web/) with npm and compiles its output into the executable
# as a table of Brotli-compressed files, so the program needs no files at run time.
add_executable(embed_assets cmake/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI nlohmann_json::nlohmann_json)
target_compile_options(embed_assets PRIVATE -O2)

set(TRELVO_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(TRELVO_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TRELVO_GENERATED})

if(TRELVO_WEB_DIST)
  set(dist_dir ${TRELVO_WEB_DIST})
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS ${dist_dir}/*)
  set(dist_stamp ${dist_files})
else()
  set(dist_dir ${CMAKE_BINARY_DIR}/web-dist)
  find_program(NPM npm REQUIRED)
  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS
    ${TRELVO_WEB_DIR}/src/* ${TRELVO_WEB_DIR}/public/* ${TRELVO_WEB_DIR}/index.html
    ${TRELVO_WEB_DIR}/*.ts ${TRELVO_WEB_DIR}/*.json)
  list(FILTER web_sources EXCLUDE REGEX "/node_modules/|\\.test\\.|/e2e/")
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/web-npm-ci.stamp
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/web-npm-ci.stamp
    DEPENDS ${TRELVO_WEB_DIR}/package-lock.json
    WORKING_DIRECTORY ${TRELVO_WEB_DIR}
    COMMENT "Installing the front end's packages"
    VERBATIM)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/web-build.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dist_dir}
    COMMAND ${NPM} run build -- --outDir ${dist_dir} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/web-build.stamp
    DEPENDS ${web_sources} ${CMAKE_BINARY_DIR}/web-npm-ci.stamp
    WORKING_DIRECTORY ${TRELVO_WEB_DIR}
    COMMENT "Building the front end"
    VERBATIM)
  set(dist_stamp ${CMAKE_BINARY_DIR}/web-build.stamp)
endif()

set(capability_file ${CMAKE_SOURCE_DIR}/config/capabilities/default.json)
add_custom_command(
  OUTPUT ${TRELVO_GENERATED}/embedded_assets.cpp
  COMMAND embed_assets ${dist_dir} ${capability_file} ${CMAKE_SOURCE_DIR}/icons/window-icon.rgba
          ${TRELVO_GENERATED}/embedded_assets.cpp
  DEPENDS embed_assets ${dist_stamp} ${capability_file} ${CMAKE_SOURCE_DIR}/icons/window-icon.rgba
  COMMENT "Embedding the front end"
  VERBATIM)
# A library of its own in this directory, where the rule that generates its source lives.
add_library(trelvo_assets STATIC ${TRELVO_GENERATED}/embedded_assets.cpp)
target_include_directories(trelvo_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
