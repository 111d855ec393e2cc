# BLAKE3 from the official C implementation that Debian's librust-blake3-dev installs.
# Compiled in place from that directory; nothing of it is copied into this repository.
file(GLOB BLAKE3_C_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(LENGTH BLAKE3_C_DIRS blake3_dir_count)
if(NOT blake3_dir_count EQUAL 1)
  message(FATAL_ERROR "expected exactly one /usr/share/cargo/registry/blake3-*/c directory "
                      "(install librust-blake3-dev), found: '${BLAKE3_C_DIRS}'")
endif()
set(BLAKE3_C_DIR ${BLAKE3_C_DIRS})
add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
