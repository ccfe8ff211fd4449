# Provides Boost::headers. Boost.Math is header-only; the PyPI package
# boost-headers ships the headers without a CMake package, so ask it for its
# include directory; fall back to a Boost installed on the system.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import boost_headers; print(boost_headers.get_include())"
  OUTPUT_VARIABLE NIG_BOOST_INCLUDE
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE NIG_BOOST_FROM_PYPI
  ERROR_QUIET)
if(NIG_BOOST_FROM_PYPI EQUAL 0 AND EXISTS "${NIG_BOOST_INCLUDE}/boost/math/special_functions/bessel.hpp")
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${NIG_BOOST_INCLUDE}")
  file(STRINGS "${NIG_BOOST_INCLUDE}/boost/version.hpp" _nig_boost_version_line
       REGEX "^#define BOOST_LIB_VERSION \"[0-9_]+\"")
  string(REGEX REPLACE ".*\"([0-9_]+)\".*" "\\1" _nig_boost_version "${_nig_boost_version_line}")
  string(REPLACE "_" "." _nig_boost_version "${_nig_boost_version}")
  set(_nig_boost_origin "boost-headers from PyPI")
else()
  find_package(Boost 1.78 CONFIG REQUIRED)
  set(_nig_boost_version "${Boost_VERSION}")
  set(_nig_boost_origin "${Boost_DIR}")
endif()
# Kept in the cache as well, so that a build tree tells which release it was built with.
set(NIG_BOOST_VERSION "${_nig_boost_version}" CACHE INTERNAL "Boost release of the build")
message(STATUS "Boost ${_nig_boost_version} headers (${_nig_boost_origin})")
