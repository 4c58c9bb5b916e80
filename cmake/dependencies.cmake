# Third-party pieces, all from Debian's packages. Everything the system links
# against reaches it through the one interface target `vurn_deps`.
add_library(vurn_deps INTERFACE)

find_package(Threads REQUIRED)

if(NOT CMAKE_CROSSCOMPILING)
  find_package(SQLite3 REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(fmt REQUIRED)
  # fmt compiled in, as on Windows: a shared libfmt would bring the shared
  # C++ runtime back into vurn, which links it statically (CMakeLists.txt).
  # Outside the sanitizer builds SQLite is linked in from Debian's static
  # library, so vurn can be one static executable (CMakeLists.txt).
  set(VURN_SQLITE SQLite::SQLite3)
  if(NOT VURN_SANITIZE)
    find_library(VURN_SQLITE_STATIC NAMES libsqlite3.a)
    if(VURN_SQLITE_STATIC)
      set(VURN_SQLITE ${VURN_SQLITE_STATIC} ${CMAKE_DL_LIBS} m)
      target_include_directories(vurn_deps INTERFACE ${SQLite3_INCLUDE_DIRS})
    endif()
  endif()
  target_link_libraries(vurn_deps INTERFACE ${VURN_SQLITE} nlohmann_json::nlohmann_json
                                            fmt::fmt-header-only Threads::Threads)
  return()
endif()

# Cross build for Windows. The host's /usr/include must not be on the include
# path, so the header-only libraries are copied into a folder of their own.
set(VURN_DEPS_DIR ${PROJECT_BINARY_DIR}/_deps)
set(VURN_DEPS_INCLUDE ${VURN_DEPS_DIR}/include)
foreach(tree nlohmann fmt)
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: run scripts/install-deps linux")
  endif()
  file(COPY /usr/include/${tree} DESTINATION ${VURN_DEPS_INCLUDE})
endforeach()

# SQLite: the amalgamation of the release the Linux build uses, made from
# Debian's source package once per build directory.
set(VURN_SQLITE_VERSION 3.40.1)
set(VURN_SQLITE_DIR ${VURN_DEPS_DIR}/sqlite-${VURN_SQLITE_VERSION})
if(NOT EXISTS ${VURN_SQLITE_DIR}/sqlite3.c)
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite-amalgamation ${VURN_SQLITE_VERSION}
            ${VURN_SQLITE_DIR}
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not build the SQLite ${VURN_SQLITE_VERSION} amalgamation")
  endif()
endif()
add_library(vurn_sqlite3 STATIC ${VURN_SQLITE_DIR}/sqlite3.c)
target_include_directories(vurn_sqlite3 SYSTEM PUBLIC ${VURN_SQLITE_DIR})
# The options of Debian's libsqlite3 that change what SQL and the C API
# accept, so code tested on Linux behaves the same on Windows. Extensions are
# not loaded at run time on either side.
target_compile_definitions(vurn_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_USE_URI=1 SQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
  SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_ALLOW_ROWID_IN_VIEW
  SQLITE_MAX_VARIABLE_NUMBER=250000 SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_SECURE_DELETE
  SQLITE_ENABLE_COLUMN_METADATA SQLITE_OMIT_LOAD_EXTENSION=1)
# The amalgamation is third-party code: build it optimised and without our warnings.
target_compile_options(vurn_sqlite3 PRIVATE -O2 -w)

target_include_directories(vurn_deps SYSTEM INTERFACE ${VURN_DEPS_INCLUDE})
target_compile_definitions(vurn_deps INTERFACE FMT_HEADER_ONLY=1)
target_link_libraries(vurn_deps INTERFACE vurn_sqlite3 Threads::Threads)
# Windows sockets live in their own system library.
target_link_libraries(vurn_deps INTERFACE ws2_32)
