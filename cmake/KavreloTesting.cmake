# kavrelo_test(<name> SOURCES <files...> LIBS <targets...> [THREADED] [PROPERTIES <test properties...>])
# One GoogleTest program; its cases are listed when the tests run, so a
# sanitizer build never runs test code at build time. PROPERTIES are set on
# every case (for example FIXTURES_REQUIRED). THREADED marks a program whose
# cases run threads (its own or a program's it starts): its cases get the
# label "threaded", which the ThreadSanitizer run selects.
function(kavrelo_test name)
  cmake_parse_arguments(ARG "THREADED" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT BUILD_TESTING)
    # The target stays (other files set its properties) but is never built.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kavrelo_testsupport GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_compile_definitions(${name} PRIVATE KAVRELO_TESTDATA="${KAVRELO_TESTDATA}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(labels ${name})
  if(ARG_THREADED)
    # The properties pass through three list expansions on their way to the
    # discovered cases; the escaped semicolon keeps both labels one value.
    string(REPEAT "\\" 8 escape)
    set(labels "${name}${escape};threaded")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${labels} ${ARG_PROPERTIES})
endfunction()

# kavrelo_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(kavrelo_benchmark name)
  if(NOT KAVRELO_BENCHMARKS OR NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE KAVRELO_TESTDATA="${KAVRELO_TESTDATA}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endfunction()

# Adds every folder below the current one that holds a CMakeLists.txt.
function(kavrelo_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# Includes every *.cmake fragment of the current folder (one per module).
macro(kavrelo_include_modules)
  file(GLOB _kavrelo_modules CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/*.cmake)
  list(SORT _kavrelo_modules)
  foreach(_m IN LISTS _kavrelo_modules)
    include(${_m})
  endforeach()
endmacro()
