# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (POSIX thread model,
# which std::thread and std::mutex need). scripts/windows builds the dependencies for the
# target and passes their install folders in ORV_WINDOWS_DEPS (a list).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW}-windres)

if(NOT DEFINED ORV_WINDOWS_DEPS AND DEFINED ENV{ORV_WINDOWS_DEPS})
  set(ORV_WINDOWS_DEPS "$ENV{ORV_WINDOWS_DEPS}")
endif()
set(ORV_WINDOWS_DEPS "${ORV_WINDOWS_DEPS}" CACHE STRING "Install folders of the Windows builds of the dependencies")
# try_compile projects read the toolchain file again; pass the list on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW} ${ORV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target only: the dependencies' .pc files, never the host's.
set(orv_pc_dirs "")
foreach(dir IN LISTS ORV_WINDOWS_DEPS)
  list(APPEND orv_pc_dirs "${dir}/lib/pkgconfig" "${dir}/share/pkgconfig")
endforeach()
string(REPLACE ";" ":" orv_pc_dirs "${orv_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${orv_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under Wine (Debian's wine64).
find_program(ORV_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(ORV_WINE64 NAMES wine64 wine)
if(ORV_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_WINE64})
endif()
