# What `cmake --install` puts where (GNUInstallDirs, below the prefix):
#
#   bin/kvsetup, bin/kzt      the launcher and the archive tool; `kzt installer`
#                             takes the kvsetup beside it by default
#   lib/kvsetup/seteng.so.6.0, lib/kvsetup/stubui.so.0.1
#                             the sample installer libraries: machine code, so
#                             not under share/; not for the linker or the
#                             loader's search path either, so not in lib/
#                             itself -- files to copy into an installer's
#                             staging directory, kept in the package's own
#                             directory below lib/ as plug-ins are
#   lib/libkvcore.a           the support library
#   include/kvsetup/<layer>/*.h
#                             its headers, included as "core/txstring.h"; the
#                             installer-library header is shell/setupengine.h
#   lib/cmake/kvsetup/        the CMake package: find_package(kvsetup) gives
#                             kvsetup::kvcore, kvsetup::engine-sdk (header
#                             only, for installer libraries), kvsetup::host
#                             (exports to loaded libraries what they look up,
#                             for programs that load them), and the programs
#                             and sample libraries as imported targets
include(CMakePackageConfigHelpers)

set(KV_INSTALL_ENGINEDIR ${CMAKE_INSTALL_LIBDIR}/kvsetup)

install(TARGETS kvcore kvcore_host EXPORT kvsetupTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvsetup
  FILES_MATCHING PATTERN "*.h")
foreach(program kvsetup kzt)
  if(TARGET ${program})
    install(TARGETS ${program} EXPORT kvsetupTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET kvsetup_engine_sdk)
  install(TARGETS kvsetup_engine_sdk seteng stubui EXPORT kvsetupTargets
    LIBRARY DESTINATION ${KV_INSTALL_ENGINEDIR})
endif()

install(EXPORT kvsetupTargets NAMESPACE kvsetup:: DESTINATION ${KV_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kvsetupConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kvsetupConfig.cmake INSTALL_DESTINATION ${KV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kvsetupConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kvsetupConfig.cmake ${CMAKE_BINARY_DIR}/kvsetupConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/kvsetup-exports.list DESTINATION ${KV_INSTALL_CMAKEDIR})
