# The plugin folder with this build's executable, inside a marketplace named
# "dornik" (plugin id "vorq@dornik"): <build>/dornik/vorq/ holds
# .claude-plugin/plugin.json, hooks/hooks.json, commands/ and the executable
# at its root, as one version folder of Claude Code's plugin cache does.
file(GLOB_RECURSE VURN_PLUGIN_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/plugin/*)
set(VURN_PLUGIN_MARKETPLACE ${PROJECT_BINARY_DIR}/dornik)
set(VURN_PLUGIN_STAMP ${PROJECT_BINARY_DIR}/dornik.stamp)
add_custom_command(
  OUTPUT ${VURN_PLUGIN_STAMP}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/plugin -DEXE=$<TARGET_FILE:vurn>
          -DMARKETPLACE=${VURN_PLUGIN_MARKETPLACE} -DVERSION=${PROJECT_VERSION}
          -P ${PROJECT_SOURCE_DIR}/cmake/assemble_plugin.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${VURN_PLUGIN_STAMP}
  DEPENDS vurn ${VURN_PLUGIN_FILES} ${PROJECT_SOURCE_DIR}/cmake/assemble_plugin.cmake
  COMMENT "Assembling the vorq plugin in ${VURN_PLUGIN_MARKETPLACE}"
  VERBATIM)
add_custom_target(vurn_plugin ALL DEPENDS ${VURN_PLUGIN_STAMP})
