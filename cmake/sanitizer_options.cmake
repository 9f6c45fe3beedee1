# The sanitizers' runtime options of this project, built into every program of
# a sanitizer build, so that a plain ctest in the build folder (or a test binary
# run by hand) behaves as under scripts/test. The environment still overrides
# them. Programs built outside the project, against the installed library,
# take them from OVC_SANITIZER_ENVIRONMENT.
set(OVC_ASAN_OPTIONS detect_leaks=1:abort_on_error=1:strict_string_checks=1)
set(OVC_UBSAN_OPTIONS print_stacktrace=1:halt_on_error=1)
# A host may exit right after a stop, while a capture thread is still being
# wound down: such threads are the library's by design, not leaks of the host.
set(OVC_TSAN_OPTIONS
  halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0:report_thread_leaks=0:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp)
set(OVC_SANITIZER_ENVIRONMENT
  ASAN_OPTIONS=${OVC_ASAN_OPTIONS} UBSAN_OPTIONS=${OVC_UBSAN_OPTIONS} TSAN_OPTIONS=${OVC_TSAN_OPTIONS})

configure_file(${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.c.in sanitizer_options.c @ONLY)
add_library(ovc_sanitizer_options OBJECT ${CMAKE_CURRENT_BINARY_DIR}/sanitizer_options.c)
# Not instrumented itself, so that a program built without the sanitizer may
# link it too.
set_target_properties(ovc_sanitizer_options PROPERTIES COMPILE_OPTIONS "")
# Every program defined from here on links it.
link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:ovc_sanitizer_options>)
