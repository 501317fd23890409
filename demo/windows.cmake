# koruTest.dll: the console's source cross-built with mingw-w64 against the
# in-process Windows build of libzel (sim/zel/win), plus a small host
# program that loads it. Optional: without the cross compiler nothing is
# built and the Windows tests report themselves skipped. Sanitizer and fuzz
# builds leave it out.
find_program(KORU_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
if(NOT KORU_MINGW_CXX OR SKF_SANITIZE OR SKF_TSAN OR SKF_FUZZ)
  return()
endif()
set(koru_win_dir ${CMAKE_BINARY_DIR}/demo/windows)
# Warnings are errors where the native build makes them so.
set(koru_win_werror "")
if(SKF_WERROR)
  set(koru_win_werror -Werror)
endif()
set(koru_win_sources
  ${CMAKE_SOURCE_DIR}/demo/koruTest.cpp ${CMAKE_SOURCE_DIR}/demo/console_io.cpp
  ${CMAKE_SOURCE_DIR}/sim/zel/win/zel_win.cpp
  ${CMAKE_SOURCE_DIR}/components/crypto/src/sm4.cpp ${CMAKE_SOURCE_DIR}/components/crypto/src/cpu.cpp)
add_custom_command(
  OUTPUT ${koru_win_dir}/koruTest.dll
  COMMAND ${CMAKE_COMMAND} -E make_directory ${koru_win_dir}
  COMMAND ${KORU_MINGW_CXX} -std=c++20 -O2 -shared -static -D__USE_MINGW_ANSI_STDIO=1 -Wall -Wextra ${koru_win_werror}
          -I${CMAKE_SOURCE_DIR}/sim/zel/include -I${CMAKE_SOURCE_DIR}/sim/zel/src
          -I${CMAKE_SOURCE_DIR}/components/crypto/include -I${CMAKE_SOURCE_DIR}/components/crypto/src
          ${koru_win_sources} -lbcrypt -o ${koru_win_dir}/koruTest.dll
  DEPENDS ${koru_win_sources} ${CMAKE_SOURCE_DIR}/sim/zel/win/stubs.inc ${CMAKE_SOURCE_DIR}/sim/zel/src/modes.h
          ${CMAKE_SOURCE_DIR}/sim/zel/include/zel.h ${CMAKE_SOURCE_DIR}/demo/console_io.h
  COMMENT "Cross-building koruTest.dll with mingw-w64"
  VERBATIM)
add_custom_command(
  OUTPUT ${koru_win_dir}/koru_smoke.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${koru_win_dir}
  COMMAND ${KORU_MINGW_CXX} -std=c++20 -O2 -static -Wall -Wextra ${koru_win_werror} ${CMAKE_SOURCE_DIR}/sim/zel/win/smoke.cpp
          -o ${koru_win_dir}/koru_smoke.exe
  DEPENDS ${CMAKE_SOURCE_DIR}/sim/zel/win/smoke.cpp
  VERBATIM)
add_custom_target(koruTest_dll ALL DEPENDS ${koru_win_dir}/koruTest.dll ${koru_win_dir}/koru_smoke.exe)
