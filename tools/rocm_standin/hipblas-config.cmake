# Stand-in for hipBLAS's CMake package, for configuring the rocm build on a machine without hipBLAS
# (tools/rocm_host_check.py; Debian ships no hipBLAS). `roc::hipblas` carries the declaration header
# of tools/gfx1100_include and, when KORVANE_HIPBLAS_STUB names one, the stub library built from
# hipblas_stub.c. On a ROCm machine the real package is found instead.
if(NOT TARGET roc::hipblas)
  add_library(roc::hipblas INTERFACE IMPORTED)
  get_filename_component(_korvane_standin_include "${CMAKE_CURRENT_LIST_DIR}/../gfx1100_include" ABSOLUTE)
  set_target_properties(roc::hipblas PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_korvane_standin_include}")
  if(KORVANE_HIPBLAS_STUB)
    set_property(TARGET roc::hipblas PROPERTY INTERFACE_LINK_LIBRARIES "${KORVANE_HIPBLAS_STUB}")
  endif()
  unset(_korvane_standin_include)
endif()
set(hipblas_FOUND TRUE)
