# Cross build for 64-bit Windows with Debian's MinGW-w64 (the -posix
# compilers, whose libstdc++ has std::thread), one self-contained .exe per
# program: libgcc, libstdc++ and winpthreads are linked in. Tests run under
# Wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# MinGW's libstdc++ 12 defines std::type_info::operator== out of line in
# libstdc++.a (tinfo.o) while <typeinfo> also defines it inline for C++23;
# unoptimised code keeps its own copy, and the static link then finds two.
# Only the unoptimised build lets the linker keep the first; the others link
# without that allowance, so a duplicate of the project's own stops them.
set(CMAKE_EXE_LINKER_FLAGS_DEBUG_INIT "-Wl,--allow-multiple-definition")

# Standalone Asio is a host package of headers only. Its folder is reached
# through a folder of its own, so the host's C library headers stay out of
# the cross compiler's include path.
set(_zjo_asio_stage "${CMAKE_BINARY_DIR}/mingw-asio-include")
if(EXISTS /usr/include/asio.hpp AND NOT EXISTS "${_zjo_asio_stage}/asio.hpp")
  file(MAKE_DIRECTORY "${_zjo_asio_stage}")
  file(CREATE_LINK /usr/include/asio.hpp "${_zjo_asio_stage}/asio.hpp" SYMBOLIC)
  file(CREATE_LINK /usr/include/asio "${_zjo_asio_stage}/asio" SYMBOLIC)
endif()
set(ASIO_INCLUDE_DIR "${_zjo_asio_stage}" CACHE PATH "Standalone Asio headers for the cross build")

# CTest runs the test programs under Wine, through a script that says how a
# failing program ended.
find_program(ZJO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZJO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine_run.sh;${ZJO_WINE}")
endif()
