# DpkgBuildflags.cmake: with TESSARYD_DPKG_BUILDFLAGS, every target is built
# with the flags that dpkg-buildflags gives a Debian package build.
#
# DEB_BUILD_MAINT_OPTIONS defaults to hardening=+all, which adds bindnow to
# the distribution's default fortify, stack protector and relro; set it in
# the environment of the first configure to choose otherwise. The
# preprocessor flags go to both compilers, since CMake has no CPPFLAGS; run
# from the source tree, the file prefix map makes its paths relative.
option(TESSARYD_DPKG_BUILDFLAGS "Compile and link with the flags of dpkg-buildflags" OFF)

if(TESSARYD_DPKG_BUILDFLAGS)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  else()
    set(maint_options hardening=+all)
  endif()
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${maint_options}
              ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE dpkg_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${dpkg_CPPFLAGS} ${dpkg_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${dpkg_CPPFLAGS} ${dpkg_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${dpkg_LDFLAGS}")
  endforeach()
  message(STATUS "dpkg-buildflags (${maint_options}): ${dpkg_CPPFLAGS} ${dpkg_CXXFLAGS} ${dpkg_LDFLAGS}")
endif()
