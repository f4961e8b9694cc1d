# Cross build of the demo for 64-bit Windows with MinGW-w64 (posix thread model).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DPENUMBRA_ASSET_DIR=<host build>/assets
#
# The GPU programs are still compiled by the host's glslc; the assets come from a
# host build, because the generator cannot run here.
#
# Windows has no Vulkan SDK on this machine, so the configure step makes a small
# one under the build tree: a copy of the C headers of Vulkan and miniaudio (never
# /usr/include itself, which would put Linux's C library headers in front of
# MinGW's) and the import library of vulkan-1.dll, made with dlltool from the
# export list in vulkan-1.def. At run time the exe needs nothing but the system's
# Vulkan loader: the C and C++ run times are linked in statically.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_ASM_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${MINGW_TRIPLE}-dlltool)

# Libraries and headers only from the MinGW tree; programs (glslc, spirv-val)
# from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Where the headers to copy live on the host; overridable for other machines.
set(PENUMBRA_HOST_VULKAN_INCLUDE /usr/include CACHE PATH "Directory holding vulkan/ and vk_video/")
set(PENUMBRA_HOST_MINIAUDIO_HEADER /usr/include/miniaudio.h CACHE FILEPATH "miniaudio.h to build with")

set(PENUMBRA_WINDOWS_SDK ${CMAKE_BINARY_DIR}/windows-sdk)
set(_sdk_include ${PENUMBRA_WINDOWS_SDK}/include)
# The flags are command-line text: the path is quoted, as a checkout's path
# may hold spaces.
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_FLAGS_INIT "-isystem \"${_sdk_include}\"")
endforeach()

# try_compile projects load this file too; only the real build makes the SDK.
if(NOT CMAKE_IN_TRY_COMPILE)
  file(MAKE_DIRECTORY ${_sdk_include} ${PENUMBRA_WINDOWS_SDK}/lib)
  # Only the C API: vulkan.h pulls vulkan_core.h, vk_platform.h, vulkan_win32.h and
  # the video codec headers.
  file(COPY ${PENUMBRA_HOST_VULKAN_INCLUDE}/vulkan DESTINATION ${_sdk_include}
       FILES_MATCHING PATTERN "*.h")
  if(EXISTS ${PENUMBRA_HOST_VULKAN_INCLUDE}/vk_video)
    file(COPY ${PENUMBRA_HOST_VULKAN_INCLUDE}/vk_video DESTINATION ${_sdk_include})
  endif()
  file(COPY ${PENUMBRA_HOST_MINIAUDIO_HEADER} DESTINATION ${_sdk_include})

  set(_def ${CMAKE_CURRENT_LIST_DIR}/vulkan-1.def)
  set(_implib ${PENUMBRA_WINDOWS_SDK}/lib/libvulkan-1.a)
  # Made in its own directory under a bare name: dlltool names the library's
  # symbols after the path it is given, and they end up in the exe, which must
  # not depend on where it was built. Replaced only when it changed, so that an
  # unchanged build relinks nothing.
  execute_process(
    COMMAND ${CMAKE_DLLTOOL} -d ${_def} -l libvulkan-1.a.made -D vulkan-1.dll
    WORKING_DIRECTORY ${PENUMBRA_WINDOWS_SDK}/lib
    RESULT_VARIABLE _dlltool_result)
  if(NOT _dlltool_result EQUAL 0)
    message(FATAL_ERROR "${CMAKE_DLLTOOL} could not make ${_implib} from ${_def}")
  endif()
  file(COPY_FILE ${_implib}.made ${_implib} ONLY_IF_DIFFERENT)
  # A changed export list re-runs the configure step, which remakes the library.
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_def})

  # find_package(Vulkan) takes these instead of searching: Vulkan::Vulkan then
  # links the import library and adds the copied headers as system headers.
  set(Vulkan_INCLUDE_DIR ${_sdk_include} CACHE PATH "Vulkan headers for Windows" FORCE)
  set(Vulkan_LIBRARY ${_implib} CACHE FILEPATH "Import library of vulkan-1.dll" FORCE)
endif()
