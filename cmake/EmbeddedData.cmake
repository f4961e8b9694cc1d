# Generated assets and compiled GPU programs, linked into the executables with
# .incbin. The assembler's dependency output does not list .incbin files, so every
# embedded file is declared as a dependency of the object by hand.
set(ASSET_FILES soundtrack.mp3 density.r8 heightmaps.r8)
foreach(k RANGE 0 12)
  string(LENGTH "${k}" len)
  if(len EQUAL 1)
    set(k "0${k}")
  endif()
  list(APPEND ASSET_FILES overlay${k}.rgba)
endforeach()

if(PENUMBRA_ASSET_DIR)
  set(ASSET_DIR ${PENUMBRA_ASSET_DIR})
  list(TRANSFORM ASSET_FILES PREPEND ${ASSET_DIR}/ OUTPUT_VARIABLE ASSET_PATHS)
else()
  set(ASSET_DIR ${CMAKE_BINARY_DIR}/assets)
  list(TRANSFORM ASSET_FILES PREPEND ${ASSET_DIR}/ OUTPUT_VARIABLE ASSET_PATHS)
  add_custom_command(
    OUTPUT ${ASSET_PATHS}
    COMMAND assetgen ${ASSET_DIR}
    DEPENDS assetgen
    COMMENT "Generating the embedded assets"
    VERBATIM)
endif()
add_custom_target(embedded_files DEPENDS ${ASSET_PATHS} ${GPU_PROGRAM_BINARIES})

add_library(penumbra_data OBJECT ${CMAKE_SOURCE_DIR}/src/assets/embedded_data.S)
target_compile_options(penumbra_data PRIVATE
  "-Wa,-I${ASSET_DIR}" "-Wa,-I${SHADER_OUTPUT_DIR}")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/assets/embedded_data.S PROPERTIES
  OBJECT_DEPENDS "${ASSET_PATHS};${GPU_PROGRAM_BINARIES}")
add_dependencies(penumbra_data embedded_files)
