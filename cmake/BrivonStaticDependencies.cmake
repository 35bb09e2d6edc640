# A build of static libraries (the release build) links the third-party libraries from their
# static archives too, where the system has them: each shared library costs the dynamic loader
# time at every start, and the utility is often started for one short answer. Only the link
# lines change; compile flags stay as they are.

# The static archive beside a shared library file (libx.so or libx.so.N...), or "" if none.
function(brivon_static_archive_of shared out)
  get_filename_component(dir "${shared}" DIRECTORY)
  get_filename_component(name "${shared}" NAME)
  string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" archive "${name}")
  if(NOT archive STREQUAL name AND EXISTS "${dir}/${archive}")
    set(${out} "${dir}/${archive}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Points every location property of an imported library target at its static archive.
function(brivon_link_target_statically target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO
               IMPORTED_LOCATION_DEBUG IMPORTED_LOCATION_MINSIZEREL IMPORTED_LOCATION_NOCONFIG)
    get_target_property(location ${target} ${prop})
    if(location)
      brivon_static_archive_of("${location}" archive)
      if(archive)
        set_target_properties(${target} PROPERTIES ${prop} "${archive}")
      endif()
    endif()
  endforeach()
endfunction()

foreach(lib Boost::filesystem Boost::system Boost::atomic Boost::iostreams ZLIB::ZLIB)
  brivon_link_target_statically(${lib})
endforeach()

# The static libcrypto needs the thread and loader libraries its shared form brings along.
brivon_link_target_statically(OpenSSL::Crypto)
if(TARGET OpenSSL::Crypto)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads ${CMAKE_DL_LIBS})
endif()

# pkg-config's target lists the library files themselves.
if(TARGET PkgConfig::SECP256K1)
  get_target_property(libs PkgConfig::SECP256K1 INTERFACE_LINK_LIBRARIES)
  set(static_libs "")
  foreach(lib IN LISTS libs)
    brivon_static_archive_of("${lib}" archive)
    if(archive)
      list(APPEND static_libs "${archive}")
    else()
      list(APPEND static_libs "${lib}")
    endif()
  endforeach()
  set_target_properties(PkgConfig::SECP256K1 PROPERTIES INTERFACE_LINK_LIBRARIES "${static_libs}")
endif()

# Libraries named plainly by the targets that use them ("gmp") resolve to these archives.
find_library(BRIVON_GMP_ARCHIVE NAMES libgmp.a)
if(BRIVON_GMP_ARCHIVE)
  add_library(gmp STATIC IMPORTED GLOBAL)
  set_target_properties(gmp PROPERTIES IMPORTED_LOCATION "${BRIVON_GMP_ARCHIVE}")
endif()
