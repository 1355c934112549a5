# velmora_subsystem(<target> <folder> [deps...])
# Builds every .cpp below <folder> into one static library. Sources are
# globbed so that a new file needs no edit of shared build files; the glob
# is re-checked at every build. Folders without sources yet produce an
# interface target so that dependents link the same name either way.
function(velmora_subsystem target folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.c)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC velmora_deps ${ARGN})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE velmora_deps ${ARGN})
  endif()
endfunction()
