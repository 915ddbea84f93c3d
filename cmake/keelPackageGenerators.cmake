# Read by cpack for each generator. The archive holds the .deb's tree, to be
# unpacked at /: it stages through DESTDIR, as the .deb does, so that the
# install, keel.pc among it, sees /usr as its prefix rather than the staging
# directory.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
endif()
