# Compiles every GPU program to SPIR-V 1.4 and validates it. No -O: the optimiser
# fuses some multiply-adds, and the programs round exactly where they say so.
set(SHADER_SOURCE_DIR ${CMAKE_SOURCE_DIR}/src/shaders)
set(SHADER_OUTPUT_DIR ${CMAKE_BINARY_DIR}/shaders)
file(MAKE_DIRECTORY ${SHADER_OUTPUT_DIR})

# Pipeline order of the modules (A to O).
set(GPU_PROGRAMS
  noise_volume.rgen
  cell.rgen
  main_render.rgen
  cell.rint
  render.rahit
  empty.rchit
  empty.rmiss
  volume_trace.rgen
  volume_trace.rahit
  frame_state.rgen
  composite.rgen
  medium_bounds.rgen
  shadow_bounds.rgen
  coarse_render.rgen
  resolve.rgen
)
set(SHADER_INCLUDES ${SHADER_SOURCE_DIR}/shared.h ${SHADER_SOURCE_DIR}/work_counts.h ${SHADER_SOURCE_DIR}/common.glsl
    ${SHADER_SOURCE_DIR}/medium_march.glsl ${SHADER_SOURCE_DIR}/cell_walk.glsl ${SHADER_SOURCE_DIR}/main_render.glsl)

# compile_gpu_program(<source path> <output path> [glslc options...])
function(compile_gpu_program source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${GLSLC} --target-env=vulkan1.2 --target-spv=spv1.4 -I ${SHADER_SOURCE_DIR} ${ARGN} -o ${output} ${source}
    COMMAND ${SPIRV_VAL} --scalar-block-layout ${output}
    DEPENDS ${source} ${SHADER_INCLUDES}
    COMMENT "GPU program ${source}"
    VERBATIM)
endfunction()

set(GPU_PROGRAM_BINARIES)
foreach(program ${GPU_PROGRAMS})
  compile_gpu_program(${SHADER_SOURCE_DIR}/${program} ${SHADER_OUTPUT_DIR}/${program}.spv)
  list(APPEND GPU_PROGRAM_BINARIES ${SHADER_OUTPUT_DIR}/${program}.spv)
endforeach()

# The counting build: the same sources with COUNT_WORK and the pass each program
# counts for, the cell intersection once for each hit group. Only tools use it
# (penumbra-capture --profile, the benchmark); the demo never loads it.
set(COUNTING_OUTPUT_DIR ${SHADER_OUTPUT_DIR}/counting)
file(MAKE_DIRECTORY ${COUNTING_OUTPUT_DIR})
set(COUNTED_PASSES
  WORK_PASS_NOISE_VOLUME WORK_PASS_CELL WORK_PASS_MAIN_RENDER WORK_PASS_MAIN_RENDER WORK_PASS_MAIN_RENDER
  WORK_PASS_MAIN_RENDER WORK_PASS_MAIN_RENDER WORK_PASS_VOLUME_TRACE WORK_PASS_VOLUME_TRACE
  WORK_PASS_FRAME_STATE WORK_PASS_COMPOSITE WORK_PASS_CELL WORK_PASS_VOLUME_TRACE WORK_PASS_MAIN_RENDER
  WORK_PASS_MAIN_RENDER)
set(COUNTING_PROGRAM_BINARIES)
foreach(program pass IN ZIP_LISTS GPU_PROGRAMS COUNTED_PASSES)
  compile_gpu_program(${SHADER_SOURCE_DIR}/${program} ${COUNTING_OUTPUT_DIR}/${program}.spv
                      -DCOUNT_WORK -DCOUNTED_PASS=${pass})
  list(APPEND COUNTING_PROGRAM_BINARIES ${COUNTING_OUTPUT_DIR}/${program}.spv)
endforeach()
compile_gpu_program(${SHADER_SOURCE_DIR}/cell.rint ${COUNTING_OUTPUT_DIR}/cell.volume.rint.spv
                    -DCOUNT_WORK -DCOUNTED_PASS=WORK_PASS_VOLUME_TRACE)
list(APPEND COUNTING_PROGRAM_BINARIES ${COUNTING_OUTPUT_DIR}/cell.volume.rint.spv)
add_custom_target(counting_programs DEPENDS ${COUNTING_PROGRAM_BINARIES})
