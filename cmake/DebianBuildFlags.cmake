# The compiler and linker flags Debian builds its packages with, from dpkg-buildflags with every
# hardening feature on (hardening=+all): -D_FORTIFY_SOURCE=2, -fstack-protector-strong,
# -Wformat -Werror=format-security, -Wl,-z,relro -Wl,-z,now, and PIE (GCC's default on Debian).
# The Debian package is made from the plain build tree, so that tree is built with them; the
# sanitizer and fuzzer trees are not (their runtimes bring their own checks, and they are never
# packaged). DEB_BUILD_MAINT_OPTIONS and DEB_*FLAGS_APPEND from the environment are honoured
# after hardening=+all, as dpkg-buildpackage would.
option(ORV_DPKG_BUILDFLAGS
       "Compile and link with dpkg-buildflags' flags (hardening=+all), as the package is" ON)

set(ORV_HARDENED_BUILD OFF)
if(ORV_DPKG_BUILDFLAGS AND NOT (ORV_SANITIZE OR ORV_TSAN OR ORV_FUZZ))
  find_program(ORV_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
  if(NOT ORV_DPKG_BUILDFLAGS_PROGRAM)
    message(WARNING "dpkg-buildflags not found (package dpkg-dev): building without Debian's "
                    "hardening flags")
  else()
    set(orv_maint_options "hardening=+all")
    if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
      string(APPEND orv_maint_options " $ENV{DEB_BUILD_MAINT_OPTIONS}")
    endif()
    set(ORV_DPKG_FLAGS "")
    foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
      # Run in the source directory: its file prefix map (-ffile-prefix-map=SOURCE=.) is made
      # from the directory it runs in.
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${orv_maint_options}"
                "${ORV_DPKG_BUILDFLAGS_PROGRAM}" --get ${kind}
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE orv_flags
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE orv_status)
      if(NOT orv_status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
      set(ORV_DPKG_${kind} "${orv_flags}")
    endforeach()
    string(APPEND CMAKE_C_FLAGS " ${ORV_DPKG_CPPFLAGS} ${ORV_DPKG_CFLAGS}")
    string(APPEND CMAKE_CXX_FLAGS " ${ORV_DPKG_CPPFLAGS} ${ORV_DPKG_CXXFLAGS}")
    foreach(kind EXE SHARED MODULE)
      string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${ORV_DPKG_LDFLAGS}")
    endforeach()
    set(ORV_HARDENED_BUILD ON)
    message(STATUS "Debian build flags (hardening=+all): ${ORV_DPKG_CPPFLAGS} "
                   "${ORV_DPKG_CXXFLAGS} ${ORV_DPKG_LDFLAGS}")
  endif()
endif()
