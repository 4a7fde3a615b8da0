# Precompiled headers: every test parses the test framework, every file of the
# window Qt's widgets, seconds a file; most files the same standard library
# headers. A target with precompiled headers builds them once instead of once
# per file. GEMINOR_PRECOMPILED_HEADERS says which targets have them:
#   HEAVY  the tests and the window (default)
#   ALL    every target (the sanitizer preset, which also builds each target's
#          files together)
#   OFF    none: each file is built on its own includes alone
# Library files outside the window are built on their own includes in the
# default preset, which shows one that does not include what it uses. (GCC 12
# also reports false out-of-bounds copies in std::string concatenations of a
# few of them when <string> comes precompiled at -O2.)
set(GEMINOR_PRECOMPILED_HEADERS HEAVY CACHE STRING "Targets with precompiled headers: HEAVY, ALL or OFF")
set_property(CACHE GEMINOR_PRECOMPILED_HEADERS PROPERTY STRINGS HEAVY ALL OFF)
set(GEMINOR_COMMON_HEADERS <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <vector>)
set(GEMINOR_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
set(GEMINOR_QT_HEADERS <QApplication> <QHBoxLayout> <QLabel> <QMenu> <QPainter> <QPointer> <QPushButton>
    <QString> <QTimer> <QToolButton> <QUrl> <QVBoxLayout> <QWidget>)

# geminor_precompile(<target> HEAVY|LIGHT [<header>...]): the common headers
# and these, precompiled for the target's own files, where
# GEMINOR_PRECOMPILED_HEADERS asks for them for a target of that weight. A
# target of fewer than four files builds faster without.
function(geminor_precompile target weight)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count LESS 4 OR GEMINOR_PRECOMPILED_HEADERS STREQUAL "OFF"
     OR (weight STREQUAL "LIGHT" AND NOT GEMINOR_PRECOMPILED_HEADERS STREQUAL "ALL"))
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${GEMINOR_COMMON_HEADERS} ${ARGN})
endfunction()

# Tests build together: GEMINOR_UNITY_TESTS includes a test binary's files
# into one another, 16 to a file, so the test framework, Qt and the common
# headers are compiled once per batch rather than once per file; the tests'
# files are by far the most of the build. Turn it off to build one test file
# alone on its own includes. The library files are unaffected, so the default
# preset still shows one that does not include what it uses.
option(GEMINOR_UNITY_TESTS "Build each test binary's files together, 16 to a file" ON)

# geminor_build_tests_together(<target>): the above, for one test binary.
function(geminor_build_tests_together target)
  if(GEMINOR_UNITY_TESTS AND NOT CMAKE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    # See geminor_warnings: fixtures in anonymous namespaces of files built together.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# geminor_library(NAME <target> DEPS <targets...> [SOURCES <files...>] [EXCLUDE <globs...>])
# Builds every .cpp of the current folder (or only SOURCES), less the files that
# match an EXCLUDE glob, into a static library whose headers are included as
# "<folder>/<File>.h" from src/.
function(geminor_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(pattern ${ARG_EXCLUDE})
    file(GLOB excluded CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    if(excluded)
      list(REMOVE_ITEM sources ${excluded})
    endif()
  endforeach()
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE geminor_warnings)
  geminor_precompile(${ARG_NAME} LIGHT)
endfunction()

# geminor_test(NAME <target> DEPS <targets...> [LABEL unit|integration|ui] [TEMPORARY_HOME]
#              [TIMEOUT <seconds>])
# One GoogleTest binary per library from every .cpp of the current folder.
# TEMPORARY_HOME runs all its tests with HOME and the XDG folders in one
# temporary folder (tests/support/TestEnvironment.h).
function(geminor_test)
  cmake_parse_arguments(ARG "TEMPORARY_HOME" "NAME;LABEL;TIMEOUT" "DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  set(timeout_property)
  if(ARG_TIMEOUT)
    set(timeout_property TIMEOUT ${ARG_TIMEOUT})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARG_TEMPORARY_HOME)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/tests/support/TemporaryHomeForAllTests.cpp)
  endif()
  add_executable(${ARG_NAME} ${sources})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} geminor_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  geminor_precompile(${ARG_NAME} HEAVY ${GEMINOR_TEST_HEADERS})
  geminor_build_tests_together(${ARG_NAME})
  gtest_discover_tests(${ARG_NAME}
    PROPERTIES LABELS ${ARG_LABEL} ${timeout_property}
    DISCOVERY_TIMEOUT 60)
endfunction()
