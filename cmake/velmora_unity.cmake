# Batched compilation ("unity" files).
#
# Most of a translation unit's compile time here is spent on what its headers
# bring in (libtorrent, Boost.Asio, the standard library, nlohmann/json) and on
# generating, with the sanitizers, the inline code those headers instantiate.
# A batch file that includes several sources pays for that once per batch
# instead of once per source: a cold build costs half (tests) to 40 % (the
# program) of the CPU time.
#
# velmora_unity_build() batches the C++ sources of every target defined in the
# calling directory; call it at the end of a CMakeLists.txt. The generated
# files name their sources by the path below the source tree only (found
# through the -I of the source root every target of ours has), so a clone in
# another folder gets byte-identical inputs and ccache still hits.
#
# A source is compiled on its own when it has compile properties of its own
# (definitions, options, include folders) or is marked with
#   set_source_files_properties(x.cpp PROPERTIES VELMORA_UNITY_SKIP ON)
# Code in a batch shares one translation unit with its neighbours: helpers in
# unnamed namespaces need names that differ from those of the files beside it
# (the compiler says so when they clash).
#
# VELMORA_UNITY is off by default, so editors and tools see one command per
# file; ./run and ./test turn it on.
option(VELMORA_UNITY "Compile each target's sources in batches" OFF)
set(VELMORA_UNITY_BATCH 8 CACHE STRING "Sources per batch file with VELMORA_UNITY")

# GCC warns about a class with external linkage holding a type from an unnamed
# namespace unless the class is in the main file; in a batch no source is the
# main file, so the warning would fire for what is fine in a source of its own.
if(VELMORA_UNITY)
  target_compile_options(velmora_options INTERFACE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()

function(velmora_unity_build)
  if(NOT VELMORA_UNITY)
    return()
  endif()
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(batchable)
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "\\.cpp$")
        continue()
      endif()
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${abs} NORMALIZE in_tree)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${abs} NORMALIZE generated)
      if(NOT in_tree OR generated)
        continue()
      endif()
      set(own_properties FALSE)
      foreach(prop IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                            VELMORA_UNITY_SKIP)
        get_source_file_property(value ${abs} ${prop})
        if(value)
          set(own_properties TRUE)
        endif()
      endforeach()
      if(NOT own_properties)
        list(APPEND batchable ${abs})
      endif()
    endforeach()
    list(LENGTH batchable count)
    if(count LESS 2)
      continue()
    endif()
    list(SORT batchable)
    # Batches of nearly equal size: 9 sources give 5 + 4, not 8 + 1.
    math(EXPR batches "(${count} + ${VELMORA_UNITY_BATCH} - 1) / ${VELMORA_UNITY_BATCH}")
    set(index 0)
    set(batch 0)
    set(content "")
    set(batch_files)
    foreach(abs IN LISTS batchable)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR index "${index} + 1")
      math(EXPR end "(${batch} + 1) * ${count} / ${batches}")
      if(index EQUAL end)
        set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${batch}.cpp)
        # Written only when the content changes, so a re-run of CMake does not
        # rebuild the batch.
        file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
        list(APPEND batch_files ${file})
        math(EXPR batch "${batch} + 1")
        set(content "")
      endif()
    endforeach()
    set_source_files_properties(${batchable} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batch_files})
  endforeach()
endfunction()
