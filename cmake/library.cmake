# How the project's libraries are made, so that each library (service, and
# later ones beside it) gets the same symbol visibility, include root and
# install layout. Needs SERVICE_BUILD_INCLUDE_DIR: the folder that holds the
# build tree's service/ include root.

# The compile settings of a library's code: C++23, position-independent so
# that the same objects make a shared library, hidden visibility so that only
# what the library's export macro marks leaves a shared build, and the
# project's warnings.
function(service_library_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_23)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  service_set_warnings(${target})
endfunction()

# service_add_library(<target> EXPORT_NAME <name> STATIC_DEFINE <macro>
#                     SOURCES <file>...)
#
# Makes the library <target> (static, or shared with BUILD_SHARED_LIBS), with
# the alias service::<name>, out of the OBJECT library <target>_objects that
# compiles SOURCES. <target> gives outside code only the include root of the
# build tree (installed, <prefix>/include); the caller adds the source tree's
# include folders to <target>_objects.
#
# The tests link <target>_objects instead: the very objects the library is
# made of, with every internal symbol reachable however the library is built,
# whereas a shared build of <target> hides its internals from them.
#
# A static build defines <macro> for the library and its users, which makes
# the export macro empty (see src/export.hpp).
function(service_add_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPORT_NAME;STATIC_DEFINE" "SOURCES")
  add_library(${target}_objects OBJECT ${arg_SOURCES})
  service_library_defaults(${target}_objects)

  add_library(${target} $<TARGET_OBJECTS:${target}_objects>)
  add_library(service::${arg_EXPORT_NAME} ALIAS ${target})
  target_compile_features(${target} PUBLIC cxx_std_23)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${SERVICE_BUILD_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # Before 1.0 a minor release may change the API, so the shared library's
  # ABI name carries the minor version: lib<name>.so.0.3.
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    EXPORT_NAME ${arg_EXPORT_NAME}
    LINKER_LANGUAGE CXX)

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_compile_definitions(${target}_objects PUBLIC ${arg_STATIC_DEFINE})
    target_compile_definitions(${target} INTERFACE ${arg_STATIC_DEFINE})
  endif()
endfunction()

# service_public_headers(BASE_DIR <dir> [COMPONENT <component>]
#                        HEADERS <file>...)
#
# Puts each of HEADERS (paths relative to BASE_DIR) into the build tree's
# include root as service/<file>, and, with SERVICE_INSTALL, installs it as
# <prefix>/include/service/<file> (in COMPONENT, when given). Only the headers named here can be
# included as <service/...>: the folders of the include root are real
# folders holding a link per header, so that no path through them reaches
# the internal headers beside the public ones.
function(service_public_headers)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "BASE_DIR;COMPONENT" "HEADERS")
  set(component "")
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  foreach(header IN LISTS arg_HEADERS)
    cmake_path(GET header PARENT_PATH folder)
    set(link ${SERVICE_BUILD_INCLUDE_DIR}/service/${header})
    file(MAKE_DIRECTORY ${SERVICE_BUILD_INCLUDE_DIR}/service/${folder})
    # A link rather than a copy: an edit of the header reaches the build
    # tree at once, and a compiler that meets the header both here and in
    # the source tree sees one file, which #pragma once includes once.
    file(CREATE_LINK ${arg_BASE_DIR}/${header} ${link} SYMBOLIC COPY_ON_ERROR)
    if(SERVICE_INSTALL)
      install(FILES ${arg_BASE_DIR}/${header}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/service/${folder} ${component})
    endif()
  endforeach()
endfunction()
