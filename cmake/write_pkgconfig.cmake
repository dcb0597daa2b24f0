# Run at install time (see crates/service/CMakeLists.txt): writes
# SERVICE_PC_OUTPUT from SERVICE_PC_TEMPLATE for the prefix being installed
# to, with every path absolute and normalised (no `.`, `..`, `//` or
# trailing `/`), so that the flags pkg-config prints are plain paths. Expects
# SERVICE_PC_LIBDIR and SERVICE_PC_INCLUDEDIR (relative to the prefix, or
# absolute), SERVICE_PC_CFLAGS, PROJECT_DESCRIPTION and PROJECT_VERSION.

# A normalised absolute path without a trailing `/`; so the root is "", and
# "${prefix}/lib" below is "/lib" there.
function(service_pc_path out path)
  cmake_path(ABSOLUTE_PATH path NORMALIZE)
  string(REGEX REPLACE "/+$" "" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

service_pc_path(SERVICE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${SERVICE_PC_${dir}}")
    service_pc_path(SERVICE_PC_${dir} "${SERVICE_PC_${dir}}")
  else()
    # Written through the .pc file's own prefix variable while it stays
    # below the prefix.
    service_pc_path(path "${SERVICE_PC_PREFIX}/${SERVICE_PC_${dir}}")
    string(FIND "${path}/" "${SERVICE_PC_PREFIX}/" at)
    if(at EQUAL 0)
      string(LENGTH "${SERVICE_PC_PREFIX}" length)
      string(SUBSTRING "${path}" ${length} -1 below)
      set(path "\${prefix}${below}")
    endif()
    set(SERVICE_PC_${dir} "${path}")
  endif()
endforeach()
configure_file("${SERVICE_PC_TEMPLATE}" "${SERVICE_PC_OUTPUT}" @ONLY)
