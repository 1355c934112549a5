# velmora_subsystem(<target> <folder> [deps...])
# Builds every .cpp below <folder> into one static library. Sources are
# globbed so that a new file needs no edit of shared build files; the glob
# is re-checked at every build. A folder without sources yet still gives an
# (empty) static library, so that the layers above can name it.
function(velmora_subsystem target folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.c)
  if(NOT sources)
    set(placeholder ${CMAKE_BINARY_DIR}/placeholders/${target}.cpp)
    file(WRITE ${placeholder} "// no sources yet\n")
    set(sources ${placeholder})
  endif()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC velmora_deps ${ARGN})
endfunction()
