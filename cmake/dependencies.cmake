# Third-party pieces, all from Debian's packages. Everything the system links
# against reaches it through the one interface target `vurn_deps`.
add_library(vurn_deps INTERFACE)

find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)

target_link_libraries(vurn_deps INTERFACE SQLite::SQLite3 nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

# Windows sockets live in their own system library.
if(WIN32)
  target_link_libraries(vurn_deps INTERFACE ws2_32)
endif()
