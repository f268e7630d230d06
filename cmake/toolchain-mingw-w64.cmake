# Cross-compiling for Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64,
# g++-mingw-w64-i686):
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake -DPKM_MINGW_ARCH=i686
# The POSIX-thread flavour of the compiler is used: GCC 12's Win32-thread
# flavour has no std::thread or std::mutex. Its winpthreads runtime is linked
# statically, so nothing but system DLLs is needed at run time.
set(PKM_MINGW_ARCH "x86_64" CACHE STRING "x86_64 (64-bit DLL) or i686 (32-bit DLL)")
set_property(CACHE PKM_MINGW_ARCH PROPERTY STRINGS x86_64 i686)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${PKM_MINGW_ARCH})
set(PKM_MINGW_TRIPLET ${PKM_MINGW_ARCH}-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${PKM_MINGW_TRIPLET}-gcc-posix ${PKM_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${PKM_MINGW_TRIPLET}-g++-posix ${PKM_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${PKM_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PKM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine.
find_program(PKM_WINE NAMES wine)
if(PKM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PKM_WINE})
endif()
