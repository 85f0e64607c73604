# Cross build for Windows with Debian's mingw-w64 (posix thread model), included by the file of
# each architecture (mingw-w64-i686.cmake, the program that is shipped; mingw-w64-x86_64.cmake),
# which sets CMAKE_SYSTEM_PROCESSOR first. The tests run through Wine. Debian has no Qt for
# mingw: either build only the layer (-DORVANTA_LAYER_ONLY=ON), or build Qt with
# tools/build-qt-mingw.sh and load the architecture's file through Qt's toolchain file, as
# tools/build-windows.sh does.
set(CMAKE_SYSTEM_NAME Windows)

set(ORVANTA_MINGW_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANTA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANTA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANTA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANTA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static: with only -static-libgcc/-static-libstdc++ the programs still need
# libwinpthread-1.dll, and Wine then exits with code 53 without a word.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    # 4 GB of address space instead of 2 where the system has them (64-bit Windows): room for
    # the pictures held at once at the loader's largest size (lib/picture/picturelimits.h).
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--large-address-aware")
endif()

# Lets ctest run the Windows test programs.
find_program(ORVANTA_WINE wine)
if(ORVANTA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANTA_WINE})
endif()
