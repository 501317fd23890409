# Install rules shared by every deliverable, tool and simulator.
#
# A deliverable registers itself with one call from its own CMakeLists.txt:
#
#   skf_install_library(<target>
#       [DESCRIPTION <text>]
#       [LAYOUT_DEFINES <NAME=VALUE>...]  macros a host must define (skf.h layout)
#       [HEADERS <file>...]               public headers of this library
#       [HEADER_BASE <dir>]               relative HEADERS keep their path below it
#       [REQUIRES <library target>...])   sibling libraries it links
#   skf_install_program(<target> [USES_LIBRARIES] [USES_SIM_LIBRARIES])
#   skf_install_scripts(<file>...)
#   skf_install_sim_library(<target> [SUBDIR <dir>] [RUNNER <template> <variable>]
#                           [USES_LIBRARIES])
#
# skf_install_library installs lib<name>.so into the library directory with
# its own file name as SONAME, its headers under include/skf, a pkg-config
# file <name>.pc and an imported target skf_media::<name> in the CMake
# package skf_media. Every installed file finds its siblings through $ORIGIN,
# never through the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SKF_VERSION 1.0.0)
set(SKF_PACKAGE skf_media)
set(SKF_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/skf)
set(SKF_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${SKF_PACKAGE})
set(SKF_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Simulator libraries are for development and tests, not for linking: they
# stay out of the loader's default path.
set(SKF_SIM_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${SKF_PACKAGE})
set(SKF_INSTALL_GEN ${PROJECT_BINARY_DIR}/skf_install)

# The header every SKF library shares.
install(FILES ${PROJECT_SOURCE_DIR}/include/skf.h DESTINATION ${SKF_INCLUDE_DIR})

# Relative path from the installed directory <from> to <to> (both below the
# prefix), so installed files can find each other wherever the tree lands.
function(_skf_relative out from to)
  if(IS_ABSOLUTE "${from}" OR IS_ABSOLUTE "${to}")
    message(FATAL_ERROR "skf install: install directories must be relative to the prefix")
  endif()
  file(RELATIVE_PATH rel /skf_prefix/${from} /skf_prefix/${to})
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(rel .)
  endif()
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

function(_skf_library_name out target)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(skf_install_library target)
  cmake_parse_arguments(L "" "DESCRIPTION;HEADER_BASE" "LAYOUT_DEFINES;HEADERS;REQUIRES" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  _skf_library_name(name ${target})
  if(NOT L_DESCRIPTION)
    set(L_DESCRIPTION "lib${name}")
  endif()
  # No VERSION/SOVERSION: the SONAME is the plain file name lib<name>.so,
  # because these are drivers that hosts and middleware load by that name.
  set_target_properties(${target} PROPERTIES NO_SONAME OFF)
  if(L_REQUIRES)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

  if(NOT L_HEADER_BASE)
    set(L_HEADER_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  elseif(NOT IS_ABSOLUTE ${L_HEADER_BASE})
    set(L_HEADER_BASE ${CMAKE_CURRENT_SOURCE_DIR}/${L_HEADER_BASE})
  endif()
  foreach(h IN LISTS L_HEADERS)
    if(IS_ABSOLUTE ${h})
      install(FILES ${h} DESTINATION ${SKF_INCLUDE_DIR})
    else()
      file(RELATIVE_PATH below ${L_HEADER_BASE} ${CMAKE_CURRENT_SOURCE_DIR}/${h})
      get_filename_component(sub ${below} DIRECTORY)
      install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${h} DESTINATION ${SKF_INCLUDE_DIR}/${sub})
    endif()
  endforeach()

  set(cflags "-I\${includedir}")
  foreach(d IN LISTS L_LAYOUT_DEFINES)
    string(APPEND cflags " -D${d}")
  endforeach()
  set(requires "")
  set(siblings "")
  foreach(r IN LISTS L_REQUIRES)
    _skf_library_name(rname ${r})
    list(APPEND requires ${rname})
    list(APPEND siblings lib${rname}.so)
  endforeach()
  list(JOIN requires ", " requires)
  _skf_relative(up ${SKF_PKGCONFIG_DIR} .)
  file(WRITE ${SKF_INSTALL_GEN}/${name}.pc
"prefix=\${pcfiledir}/${up}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${SKF_INCLUDE_DIR}

Name: ${name}
Description: ${L_DESCRIPTION}
Version: ${SKF_VERSION}
Requires.private: ${requires}
Libs: -L\${libdir} -l${name}
Cflags: ${cflags}
")
  install(FILES ${SKF_INSTALL_GEN}/${name}.pc DESTINATION ${SKF_PKGCONFIG_DIR})

  file(WRITE ${SKF_INSTALL_GEN}/${SKF_PACKAGE}-lib-${name}.cmake
"# Imported target of lib${name}, read by ${SKF_PACKAGE}-config.cmake.
if(NOT TARGET ${SKF_PACKAGE}::${name})
  add_library(${SKF_PACKAGE}::${name} SHARED IMPORTED)
  set_target_properties(${SKF_PACKAGE}::${name} PROPERTIES
    IMPORTED_LOCATION \"\${_SKF_PREFIX}/${CMAKE_INSTALL_LIBDIR}/lib${name}.so\"
    IMPORTED_SONAME \"lib${name}.so\"
    INTERFACE_INCLUDE_DIRECTORIES \"\${_SKF_PREFIX}/${SKF_INCLUDE_DIR}\"
    INTERFACE_COMPILE_DEFINITIONS \"${L_LAYOUT_DEFINES}\")
endif()
set(${SKF_PACKAGE}_${name}_FOUND TRUE)
")
  install(FILES ${SKF_INSTALL_GEN}/${SKF_PACKAGE}-lib-${name}.cmake DESTINATION ${SKF_PACKAGE_DIR})
  set_property(GLOBAL APPEND PROPERTY SKF_INSTALLED_LIBRARIES ${name})
endfunction()

# A command-line program into bin. USES_LIBRARIES: it links libraries of
# this project and finds them in the library directory. USES_SIM_LIBRARIES:
# it links a simulator or stand-in library (skf_install_sim_library without
# SUBDIR) and finds it in lib/skf_media.
function(skf_install_program target)
  cmake_parse_arguments(P "USES_LIBRARIES;USES_SIM_LIBRARIES" "" "" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  set(rpath "")
  if(P_USES_LIBRARIES)
    _skf_relative(rel ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
    list(APPEND rpath "$ORIGIN/${rel}")
  endif()
  if(P_USES_SIM_LIBRARIES)
    _skf_relative(rel ${CMAKE_INSTALL_BINDIR} ${SKF_SIM_LIBDIR})
    list(APPEND rpath "$ORIGIN/${rel}")
  endif()
  if(rpath)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Scripts of the calling directory into bin, executable.
function(skf_install_scripts)
  foreach(s IN LISTS ARGN)
    install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/${s} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endforeach()
endfunction()

# A simulator's shared library into lib/skf_media[/SUBDIR]. RUNNER <template>
# <variable>: also install a bin script made from the calling directory's
# <template> (configure_file @ONLY), with <variable> naming the installed
# library relative to the script's own location. USES_LIBRARIES: it links
# libraries of this project and finds them in the library directory.
function(skf_install_sim_library target)
  cmake_parse_arguments(S "USES_LIBRARIES" "SUBDIR" "RUNNER" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  set(dest ${SKF_SIM_LIBDIR})
  if(S_SUBDIR)
    set(dest ${dest}/${S_SUBDIR})
  endif()
  if(S_USES_LIBRARIES)
    _skf_relative(rel ${dest} ${CMAKE_INSTALL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${dest})
  if(S_RUNNER)
    list(GET S_RUNNER 0 template)
    list(GET S_RUNNER 1 variable)
    get_filename_component(script ${template} NAME_WLE)
    _skf_library_name(name ${target})
    _skf_relative(rel ${CMAKE_INSTALL_BINDIR} ${dest})
    set(${variable} "$(dirname \"$(readlink -f \"$0\")\")/${rel}/lib${name}.so")
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${template} ${SKF_INSTALL_GEN}/bin/${script} @ONLY)
    install(PROGRAMS ${SKF_INSTALL_GEN}/bin/${script} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()

# The package files: the config reads every lib-*.cmake beside it, so a
# library installed later into the same prefix joins the package too.
function(skf_install_finish)
  file(WRITE ${SKF_INSTALL_GEN}/${SKF_PACKAGE}-config.cmake.in
"# find_package(${SKF_PACKAGE} [COMPONENTS <library>...]) gives one imported
# target ${SKF_PACKAGE}::<library> per installed library, e.g. ${SKF_PACKAGE}::Harbor,
# carrying the include directory and the layout macros the library needs.
@PACKAGE_INIT@
set(_SKF_PREFIX \"\${PACKAGE_PREFIX_DIR}\")
file(GLOB _skf_parts \"\${CMAKE_CURRENT_LIST_DIR}/${SKF_PACKAGE}-lib-*.cmake\")
foreach(_skf_part IN LISTS _skf_parts)
  include(\"\${_skf_part}\")
endforeach()
unset(_skf_part)
unset(_skf_parts)
unset(_SKF_PREFIX)
check_required_components(${SKF_PACKAGE})
")
  configure_package_config_file(${SKF_INSTALL_GEN}/${SKF_PACKAGE}-config.cmake.in
    ${SKF_INSTALL_GEN}/${SKF_PACKAGE}-config.cmake
    INSTALL_DESTINATION ${SKF_PACKAGE_DIR})
  write_basic_package_version_file(${SKF_INSTALL_GEN}/${SKF_PACKAGE}-config-version.cmake
    VERSION ${SKF_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${SKF_INSTALL_GEN}/${SKF_PACKAGE}-config.cmake
                ${SKF_INSTALL_GEN}/${SKF_PACKAGE}-config-version.cmake
          DESTINATION ${SKF_PACKAGE_DIR})
endfunction()
