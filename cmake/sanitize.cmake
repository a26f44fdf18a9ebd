# TRELVO_SANITIZE=thread or address (address and undefined together) builds every
# target, the shell and the tests included, with that sanitizer. A finding ends
# the program, so a test that trips one fails. Run the suite with the options in
# the suppression files' heads (they name only libraries we do not build).
set(TRELVO_SANITIZE "" CACHE STRING "Build with a sanitizer: thread, or address (with undefined)")
set_property(CACHE TRELVO_SANITIZE PROPERTY STRINGS "" thread address)

if(TRELVO_SANITIZE STREQUAL "thread")
  set(trelvo_sanitize_flags -fsanitize=thread)
elseif(TRELVO_SANITIZE STREQUAL "address")
  set(trelvo_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(NOT TRELVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TRELVO_SANITIZE is thread, address or empty, not '${TRELVO_SANITIZE}'")
endif()

if(trelvo_sanitize_flags)
  add_compile_options(${trelvo_sanitize_flags} -fno-omit-frame-pointer)
  add_link_options(${trelvo_sanitize_flags})
endif()
