# TRELVO_SANITIZE=thread or address (address and undefined together) builds every
# target, the shell and the tests included, with that sanitizer, in a build folder
# of its own (build/tsan, build/asan). A finding of undefined behaviour ends the
# program; a race or a leak makes its exit status fail, so a test that trips one
# fails. The suites run as usual, with the suppression files beside this one (they
# name only libraries we do not build):
#   TSAN_OPTIONS="suppressions=$PWD/cmake/tsan.supp" ctest --test-dir build/tsan -j 3
#   ASAN_OPTIONS=fast_unwind_on_malloc=0 LSAN_OPTIONS="suppressions=$PWD/cmake/lsan.supp" ctest --test-dir build/asan -j 3
# (the slow unwinder, so that a leak's stack reaches the library that made it: see
# lsan.supp).
set(TRELVO_SANITIZE "" CACHE STRING "Build with a sanitizer: thread, or address (with undefined)")
set_property(CACHE TRELVO_SANITIZE PROPERTY STRINGS "" thread address)

if(TRELVO_SANITIZE STREQUAL "thread")
  set(trelvo_sanitize_flags -fsanitize=thread)
elseif(TRELVO_SANITIZE STREQUAL "address")
  # Without the vptr check: WebKit's JavaScriptCore is built without RTTI, and its calls
  # to libstdc++'s inline functions (shared_ptr's release among them) bind to the
  # instrumented copies in our executable, which then find no type information in its
  # objects and abort as if their types were wrong.
  set(trelvo_sanitize_flags -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
elseif(NOT TRELVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TRELVO_SANITIZE is thread, address or empty, not '${TRELVO_SANITIZE}'")
endif()

if(trelvo_sanitize_flags)
  add_compile_options(${trelvo_sanitize_flags} -fno-omit-frame-pointer)
  add_link_options(${trelvo_sanitize_flags})
endif()
