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
