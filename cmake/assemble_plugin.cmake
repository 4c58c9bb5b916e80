# Assembles the plugin as Claude Code installs it, and a marketplace that
# lists it. Run with cmake -P and:
#   SOURCE      the plugin's committed files (plugin/)
#   EXE         the built executable
#   MARKETPLACE the folder to make: MARKETPLACE/.claude-plugin/marketplace.json
#               and the plugin in MARKETPLACE/vorq/, the executable at its root
#   VERSION     the program's version, which plugin.json must carry
cmake_minimum_required(VERSION 3.25)

file(READ ${SOURCE}/.claude-plugin/plugin.json manifest)
string(JSON name GET "${manifest}" name)
string(JSON plugin_version GET "${manifest}" version)
string(JSON description GET "${manifest}" description)
if(NOT plugin_version STREQUAL VERSION)
  message(FATAL_ERROR "plugin/.claude-plugin/plugin.json says version ${plugin_version}, the program is ${VERSION}")
endif()

set(dest ${MARKETPLACE}/${name})
file(REMOVE_RECURSE ${MARKETPLACE})
file(COPY ${SOURCE}/ DESTINATION ${dest})
file(COPY ${EXE} DESTINATION ${dest}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The hooks and the slash commands name the executable file itself: on
# Windows that is vurn.exe.
get_filename_component(exe_name ${EXE} NAME)
if(NOT exe_name STREQUAL "vurn")
  file(READ ${dest}/hooks/hooks.json hooks)
  string(REPLACE "/vurn\\\"" "/${exe_name}\\\"" hooks "${hooks}")
  file(WRITE ${dest}/hooks/hooks.json "${hooks}")
  file(GLOB commands ${dest}/commands/*.md)
  foreach(command ${commands})
    file(READ ${command} text)
    string(REPLACE "\${CLAUDE_PLUGIN_ROOT}/vurn\"" "\${CLAUDE_PLUGIN_ROOT}/${exe_name}\"" text "${text}")
    file(WRITE ${command} "${text}")
  endforeach()
endif()

file(WRITE ${MARKETPLACE}/.claude-plugin/marketplace.json
"{
  \"name\": \"dornik\",
  \"owner\": {\"name\": \"dornik\"},
  \"metadata\": {\"description\": \"The vorq plugin, built from this tree\"},
  \"plugins\": [
    {
      \"name\": \"${name}\",
      \"source\": \"./${name}\",
      \"version\": \"${plugin_version}\",
      \"description\": \"${description}\"
    }
  ]
}
")
