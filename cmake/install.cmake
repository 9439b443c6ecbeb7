# The installation (cmake --install <build> --prefix <root>): lib/ with every
# library and plug-in, bin/ with zolmservice and zolmxml, include/zolm/ with
# the public headers, the CMake package "zolm" in lib/cmake/zolm
# (find_package(zolm) gives zolm::zolmclient and the other libraries with
# their include folders and dependencies) and lib/pkgconfig/zolm.pc for the
# client library.
include(CMakePackageConfigHelpers)

set(ZOLM_VERSION 1.0.1)
get_property(ZOLM_INSTALLED_LIBRARIES GLOBAL PROPERTY ZOLM_INSTALLED_LIBRARIES)

# The pkg-config modules behind the PkgConfig:: targets that the libraries
# hand on to their users: the package finds them again as PREFIX=module.
set(ZOLM_PKG_IMPORTS "")
foreach(library ${ZOLM_INSTALLED_LIBRARIES})
  get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
  foreach(link ${links})
    if(link MATCHES "^PkgConfig::(.+)$")
      list(APPEND ZOLM_PKG_IMPORTS "${CMAKE_MATCH_1}=${${CMAKE_MATCH_1}_MODULE_NAME}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES ZOLM_PKG_IMPORTS)

install(EXPORT zolmTargets NAMESPACE zolm:: DESTINATION lib/cmake/zolm COMPONENT devel)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zolmConfig.cmake.in ${zolm_BINARY_DIR}/zolmConfig.cmake
  INSTALL_DESTINATION lib/cmake/zolm)
write_basic_package_version_file(${zolm_BINARY_DIR}/zolmConfigVersion.cmake
  VERSION ${ZOLM_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${zolm_BINARY_DIR}/zolmConfig.cmake ${zolm_BINARY_DIR}/zolmConfigVersion.cmake
  DESTINATION lib/cmake/zolm COMPONENT devel)

# zolm.pc: the client library and every library it stands on, their
# installed include folders and the pkg-config modules they need.
set(closure "")
set(pending zolmclient)
while(pending)
  list(POP_FRONT pending library)
  if(NOT TARGET ${library} OR library IN_LIST closure)
    continue()
  endif()
  get_target_property(type ${library} TYPE)
  if(NOT type STREQUAL "SHARED_LIBRARY")
    continue()
  endif()
  list(APPEND closure ${library})
  get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
  foreach(link ${links})
    if(link MATCHES "^PkgConfig::(.+)$")
      list(APPEND ZOLM_PC_REQUIRES ${${CMAKE_MATCH_1}_MODULE_NAME})
    elseif(TARGET ${link})
      list(APPEND pending ${link})
    endif()
  endforeach()
endwhile()
set(ZOLM_PC_LIBS "")
set(ZOLM_PC_CFLAGS "-I\${includedir}/zolm")
foreach(library ${closure})
  string(APPEND ZOLM_PC_LIBS " -l${library}")
  get_target_property(dirs ${library} INTERFACE_INCLUDE_DIRECTORIES)
  foreach(dir ${dirs})
    if(dir MATCHES "INSTALL_INTERFACE:include/zolm/([^>]+)>")
      string(APPEND ZOLM_PC_CFLAGS " -I\${includedir}/zolm/${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES ZOLM_PC_REQUIRES)
list(JOIN ZOLM_PC_REQUIRES " " ZOLM_PC_REQUIRES)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zolm.pc.in ${zolm_BINARY_DIR}/zolm.pc @ONLY)
install(FILES ${zolm_BINARY_DIR}/zolm.pc DESTINATION lib/pkgconfig COMPONENT devel)
