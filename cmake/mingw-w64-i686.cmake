# cmake -S . -B build-windows32 --toolchain cmake/mingw-w64-i686.cmake
# Cross build for 32-bit Windows, where VISA32.DLL's operations are __stdcall; programs run
# under 32-bit wine (Debian's wine32).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(BENCHTALK_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
