# The part of the Windows cross toolchains that both word sizes share; the toolchain files
# set BENCHTALK_MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR, then include this.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model, so std::thread and std::mutex exist.
set(CMAKE_C_COMPILER ${BENCHTALK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BENCHTALK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BENCHTALK_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BENCHTALK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ run-times linked in: a program that needs their DLLs and finds none exits
# under wine with status 53 and no message.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static) # plugins, such as Qt's

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(BENCHTALK_WINE wine)
    if(BENCHTALK_WINE)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${BENCHTALK_WINE})
    endif()
endif()
