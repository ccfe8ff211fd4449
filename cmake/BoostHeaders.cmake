# Provides Boost::headers. Boost.Math is header-only; the PyPI package
# boost-headers ships the headers without a CMake package, so ask it for its
# include directory; fall back to a Boost installed on the system.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import boost_headers; print(boost_headers.get_include())"
  OUTPUT_VARIABLE NIG_BOOST_INCLUDE
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE NIG_BOOST_FROM_PYPI
  ERROR_QUIET)
if(NIG_BOOST_FROM_PYPI EQUAL 0 AND EXISTS "${NIG_BOOST_INCLUDE}/boost/math/quadrature/tanh_sinh.hpp")
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${NIG_BOOST_INCLUDE}")
else()
  find_package(Boost 1.78 CONFIG REQUIRED)
endif()
