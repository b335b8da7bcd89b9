# The Windows build (mingw-w64 i686, see cmake/i686-w64-mingw32.cmake): settings for every target,
# and the version resource of each program.

# Windows 7 and later: Winsock's and asio's calls, TokenElevation, the Task Scheduler 2.0.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
# A 64-bit time_t (the i686 run time's default is 32 bits): DOS times reach 2107, and the file-time
# conversions must not end in 2038. Every file of the build must agree on it.
add_compile_definitions(__MINGW_USE_VC2005_COMPAT)

# asio is header-only; its headers sit in the host's /usr/include beside headers that must not be
# seen by the cross compiler, so the build folder gets a folder with asio alone.
set(ZAV_ASIO_INCLUDE ${CMAKE_BINARY_DIR}/asio-include)
file(MAKE_DIRECTORY ${ZAV_ASIO_INCLUDE})
foreach(entry asio.hpp asio)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "asio is missing: /usr/include/${entry} (Debian package libasio-dev)")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${ZAV_ASIO_INCLUDE}/${entry} SYMBOLIC)
endforeach()

# Gives the program `target` its VS_VERSIONINFO resource: file and product version of the project,
# the text of FileVersion and ProductVersion as major.minor, the Norwegian / Windows-1252
# translation pair that the Linux stamp uses too. DESCRIPTION and INTERNAL_NAME are ASCII (windres
# reads the file in the block's code page).
function(zav_version_resource target)
  cmake_parse_arguments(ZAV_RC "" "DESCRIPTION;INTERNAL_NAME" "" ${ARGN})
  get_target_property(ZAV_RC_NAME ${target} OUTPUT_NAME)
  if(NOT ZAV_RC_NAME)
    set(ZAV_RC_NAME ${target})
  endif()
  if(NOT ZAV_RC_INTERNAL_NAME)
    string(TOUPPER ${ZAV_RC_NAME} ZAV_RC_INTERNAL_NAME)
  endif()
  set(ZAV_RC_INTERNAL ${ZAV_RC_INTERNAL_NAME})
  set(ZAV_RC_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(ZAV_RC_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
  set(rc ${CMAKE_BINARY_DIR}/version-resources/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# The version resources of every program the build has.
function(zav_version_resources)
  set(programs
    kvpatch "Tornivo patch program" KVPATCH
    zavinst "Tornivo internet installer" ZAVINST
    zavfetch "Tornivo download tool" ZAVFETCH
    dtz "Tornivo packed stream and update file tool" DTZ)
  while(programs)
    list(POP_FRONT programs target description internal)
    if(TARGET ${target})
      zav_version_resource(${target} DESCRIPTION ${description} INTERNAL_NAME ${internal})
    endif()
  endwhile()
endfunction()
