# Reads the dynamic symbols a library defines and checks that the seven
# extension functions carry the expected names.
#   -DNM=<nm> -DLIB=<library> -DMODE=cxx|c
# MODE cxx: every name must be the Itanium C++ encoding of the function's
# signature (ULONG = unsigned int, HANDLE = void*, BYTE = unsigned char,
# ulSysAlgId = unsigned long, structures by their struct tags), and no plain
# name may be present. MODE c: the plain names, and no encoded ones.
cmake_minimum_required(VERSION 3.25)

set(encoded
  _Z24SKF_CUSTOM_ImportSymmKeyPvPhj
  _Z27SKF_CUSTOM_ImportSessionKeyPvmjPhjPS_
  _Z15SKF_GenerateKeyPvjPS_
  _Z31SKF_ECCExportSessionKeyByHandlePvP23Struct_ECCPUBLICKEYBLOBP20Struct_ECCCIPHERBLOB
  _Z31SKF_RSAExportSessionKeyByHandlePvP23Struct_RSAPUBLICKEYBLOBPhPj
  _Z17SKF_PrvKeyDecryptPvjP20Struct_ECCCIPHERBLOBPhPj
  _Z20SKF_RSAPrvKeyDecryptPvjPhjS0_Pj)
set(plain
  SKF_CUSTOM_ImportSymmKey
  SKF_CUSTOM_ImportSessionKey
  SKF_GenerateKey
  SKF_ECCExportSessionKeyByHandle
  SKF_RSAExportSessionKeyByHandle
  SKF_PrvKeyDecrypt
  SKF_RSAPrvKeyDecrypt)

execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
# One symbol name per list element (the last column of nm's output).
string(REGEX REPLACE "[^\n]* ([^ \n]+)\n" "\\1;" symbols "${out}")

if(MODE STREQUAL "cxx")
  set(want ${encoded})
  set(forbid ${plain})
elseif(MODE STREQUAL "c")
  set(want ${plain})
  set(forbid ${encoded})
else()
  message(FATAL_ERROR "MODE must be cxx or c")
endif()

set(bad "")
foreach(s IN LISTS want)
  if(NOT s IN_LIST symbols)
    string(APPEND bad "  missing: ${s}\n")
  endif()
endforeach()
foreach(s IN LISTS forbid)
  if(s IN_LIST symbols)
    string(APPEND bad "  unexpected: ${s}\n")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "extension symbols of ${LIB} (${MODE}):\n${bad}defined symbols:\n${out}")
endif()
message(STATUS "extension symbols of ${LIB} are ${MODE} names")
