# cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake
# Cross build for 64-bit Windows with Debian's mingw-w64; programs run under wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BENCHTALK_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
