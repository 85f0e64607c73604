# 64-bit Windows: built on request (ORVANTA_WINDOWS_ARCH=x86_64), not shipped.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
