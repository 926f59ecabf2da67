# Warning and sanitizer flags shared by every target of the project.
add_library(qiv_warnings INTERFACE)
target_compile_options(qiv_warnings INTERFACE -Wall -Wextra)
if(QIV_WERROR)
  target_compile_options(qiv_warnings INTERFACE -Werror)
endif()

if(QIV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QIV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # asio's atomic fences are fine under TSan; gcc warns about them on every include, and
    # the instrumented inlining of asio's socket code trips a false stringop-overflow.
    add_compile_options(-Wno-tsan -Wno-stringop-overflow)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT QIV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QIV_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(QIV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QIV_FUZZ needs clang")
endif()

if(QIV_FUZZ)
  # Instrument all of our code for coverage; the fuzz targets add the driver. Undefined
  # behaviour ends the run like a crash (no recovery), except for the reports in other
  # projects' headers that the ignore list names.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/fuzz-ubsan-ignorelist.txt
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()

# Standalone asio, configured the same way in every unit: its choice of aligned allocation
# otherwise depends on which standard headers a unit included first, and memory allocated
# by one unit's inline code could be freed by another's with the other allocator.
add_compile_definitions(ASIO_STANDALONE ASIO_DISABLE_STD_ALIGNED_ALLOC)
