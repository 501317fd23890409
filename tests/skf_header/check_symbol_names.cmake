# Reads the dynamic symbols of a library and checks the names under which
# the SKF functions appear.
#   -DNM=<nm> -DLIB=<library> -DMODE=cxx|c -DKIND=defined|undefined
# KIND selects whether the library defines the seven extension functions or
# only refers to every function of the header.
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

if(KIND STREQUAL "undefined")
  set(nm_filter --undefined-only)
else()
  set(nm_filter --defined-only)
endif()
execute_process(COMMAND ${NM} -D ${nm_filter} ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
# One symbol name per list element (the last column of nm's output).
string(REGEX REPLACE "[^\n]* ([^ \n@]+)[^ \n]*\n" "\\1;" symbols "${out}")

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
# No other function of the header may carry a type-encoded name: the whole
# interface besides the seven has C linkage in every build.
foreach(s IN LISTS symbols)
  if(s MATCHES "^_Z.*(SKF_|GetDevWait)" AND NOT s IN_LIST want)
    string(APPEND bad "  C++ linkage: ${s}\n")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "SKF symbols of ${LIB} (${MODE}, ${KIND}):\n${bad}defined symbols:\n${out}")
endif()
message(STATUS "SKF symbols ${KIND} by ${LIB} have ${MODE} names")
