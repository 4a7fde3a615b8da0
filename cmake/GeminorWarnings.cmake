# geminor_warnings: the warning options every target of this tree builds with.
# Linked by geminor_library and geminor_test; programs and benchmarks link it
# themselves. With GEMINOR_WERROR (CI turns it on) a warning fails the build.
option(GEMINOR_WERROR "Treat compiler warnings as errors" OFF)

add_library(geminor_warnings INTERFACE)
# -Wconversion: implicit narrowing and integer-to-floating conversions are
# spelled out, so a value that can change on the way shows where it does.
target_compile_options(geminor_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion)
if(GEMINOR_WERROR)
  target_compile_options(geminor_warnings INTERFACE -Werror)
endif()
# A unity build includes the .cpp files into one another, and GCC then takes
# the test fixtures they keep in an anonymous namespace for types of a header
# that leak into other files. Built one file at a time (the default preset's
# library files), the warning still has its full meaning.
if(CMAKE_UNITY_BUILD)
  target_compile_options(geminor_warnings INTERFACE -Wno-subobject-linkage)
endif()
