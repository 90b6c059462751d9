# What "cmake --install" puts under the prefix:
#   component client: the client library (with the two layers below it), its headers under
#                     include/rilodbx and lib/pkgconfig/rilodbx-client.pc, so that another
#                     project links it with `pkg-config --cflags --libs rilodbx-client`;
#   component server: the programs.
include(GNUInstallDirs)

install(TARGETS rilo_client rilo_common rilo_base
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client)
file(GLOB rilo_client_headers "${CMAKE_SOURCE_DIR}/source/client/*.h")
install(FILES ${rilo_client_headers}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rilodbx/client COMPONENT client)
# The headers of common/ that the client headers include.
install(FILES "${CMAKE_SOURCE_DIR}/source/common/traffic_codec.h"
              "${CMAKE_SOURCE_DIR}/source/common/wire_keys.h"
              "${CMAKE_SOURCE_DIR}/source/common/receive_spin.h"
              "${CMAKE_SOURCE_DIR}/source/common/blowfish.h"
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rilodbx/common COMPONENT client)
# The way from the .pc file's folder up to the prefix ("lib/pkgconfig" gives "../..").
string(REGEX REPLACE "[^/]+" ".." RILO_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file("${CMAKE_SOURCE_DIR}/cmake/rilodbx-client.pc.in"
               "${CMAKE_BINARY_DIR}/rilodbx-client.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/rilodbx-client.pc"
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT client)

foreach(program rilodb rilodb-console rilodb-eval)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  endif()
endforeach()
