# tarnwick_component(<name> SOURCES <files...> [USES <targets...>] [LIBRARIES <targets...>])
#
# Makes the static library tarnwick_<name> from the sources of the calling
# folder. Its headers are reached as "<name>/<header>.h" through an include
# folder of its own in the build tree, which holds only a link to this
# component's folder. A component therefore sees the headers of exactly the
# components it links (USES, public: their headers may appear in its own),
# and an include of any other component fails to compile. LIBRARIES are
# third-party libraries used inside the component only.
function(tarnwick_component name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;USES;LIBRARIES")
  set(include_root "${PROJECT_BINARY_DIR}/component-include/${name}")
  file(MAKE_DIRECTORY "${include_root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${include_root}/${name}" SYMBOLIC)
  add_library(tarnwick_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tarnwick_${name} PUBLIC "${include_root}")
  target_link_libraries(tarnwick_${name} PUBLIC ${ARG_USES} PRIVATE ${ARG_LIBRARIES})
  target_compile_options(tarnwick_${name} PRIVATE -Wall -Wextra)
  set_property(GLOBAL APPEND PROPERTY TARNWICK_COMPONENTS tarnwick_${name})
endfunction()
