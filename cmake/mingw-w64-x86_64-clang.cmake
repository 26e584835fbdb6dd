# The Windows build's sources through clang, for its thread-safety analysis (the tsa-windows
# preset): the same target, dependencies and search paths as the MinGW-w64 build, with
# clang in place of gcc. Only the libraries are built; nothing from it is shipped or run.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ORV_MINGW})
set(CMAKE_CXX_COMPILER_TARGET ${ORV_MINGW})
# The compiler checks would link a program, which this build never needs.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# clang finds MinGW's C headers by itself, but not the C++ library of Debian's posix-thread
# MinGW compiler (std::thread and std::mutex are there): take the newest one installed.
file(GLOB orv_mingw_gcc_dirs LIST_DIRECTORIES true /usr/lib/gcc/${ORV_MINGW}/*-posix)
list(SORT orv_mingw_gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET orv_mingw_gcc_dirs 0 orv_mingw_gcc_dir)
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${orv_mingw_gcc_dir}/include/c++ -isystem ${orv_mingw_gcc_dir}/include/c++/${ORV_MINGW} -isystem ${orv_mingw_gcc_dir}/include/c++/backward")
