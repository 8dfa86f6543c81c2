# The Windows build (WIN32, e.g. with cmake/mingw-i686.cmake): orvi.dll and its import library from
# src/xplat and src/win against the real Windows interfaces; src/port is not built. Included by
# the top-level CMakeLists.txt, which returns after it.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
# Windows Vista and later: thread pools, condition variables, known folders, SRW locks.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L  # localtime_r and gmtime_r of the C run-time
  _FILE_OFFSET_BITS=64                  # 64-bit off_t, lseek and stat sizes
  "O_CLOEXEC=(O_NOINHERIT|O_BINARY)"     # the C run-time's open(): binary, not inherited by children
  O_NOFOLLOW=0)                         # and it has no flag against following links

# The compiler's run-time libraries are linked into every DLL and program, which then need only
# what Windows itself has.
add_link_options(-static -static-libgcc -static-libstdc++)

# Every DLL and executable in one folder, so Wine finds orvi.dll beside the programs that use it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Headers of the host machine that are the same for every target: Boost and RapidJSON.
set(ORVI_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir boost rapidjson)
  if(NOT EXISTS ${ORVI_HOST_HEADERS}/${dir} AND EXISTS /usr/include/${dir})
    file(MAKE_DIRECTORY ${ORVI_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${ORVI_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(orvi_host_headers INTERFACE)
target_include_directories(orvi_host_headers SYSTEM INTERFACE ${ORVI_HOST_HEADERS})
target_compile_definitions(orvi_host_headers INTERFACE BOOST_ALL_NO_LIB BOOST_ASIO_NO_DEPRECATED)

find_package(Threads REQUIRED)
# zlib linked in statically, so orvi.dll needs no zlib1.dll beside it.
find_library(ZLIB_LIBRARY NAMES libz.a z)
find_package(ZLIB REQUIRED)

# SQLite from the amalgamation that scripts/setup.sh unpacks (see there for its source and version).
set(ORVI_SQLITE_AMALGAMATION "${PROJECT_SOURCE_DIR}/.deps/sqlite3" CACHE PATH "Folder holding sqlite3.c and sqlite3.h")
if(NOT EXISTS ${ORVI_SQLITE_AMALGAMATION}/sqlite3.c)
  message(FATAL_ERROR "No SQLite amalgamation in ${ORVI_SQLITE_AMALGAMATION}: run scripts/setup.sh")
endif()
add_library(orvi_sqlite STATIC ${ORVI_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(orvi_sqlite SYSTEM PUBLIC ${ORVI_SQLITE_AMALGAMATION})
target_compile_definitions(orvi_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
# Third-party C: its own warnings are not ours.
target_compile_options(orvi_sqlite PRIVATE -w)

# The library proper, as a static archive that tests link.
file(GLOB_RECURSE ORVI_CORE_SRC CONFIGURE_DEPENDS src/xplat/*.cpp src/win/*.cpp)
add_library(orvi_core STATIC ${ORVI_CORE_SRC} cmake/boost_url_src.cpp)
target_include_directories(orvi_core PUBLIC include src/xplat src/xplat/transfers
  src/xplat/SourceFactories src/win src/win/DataSources)
target_link_libraries(orvi_core PUBLIC orvi_sqlite ZLIB::ZLIB orvi_host_headers Threads::Threads
  winhttp wininet shlwapi crypt32 advapi32 shell32 ole32 psapi kernel32)

# orvi.dll and orvi.dll.a: export the orvi* C functions (cmake/orvi.def) and nothing else.
add_library(orvi SHARED cmake/empty.c cmake/orvi.def)
target_link_libraries(orvi PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,orvi_core>")
target_link_options(orvi PRIVATE "-Wl,--no-undefined")
set_target_properties(orvi PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/orvi.def)
target_include_directories(orvi PUBLIC include)

add_subdirectory(examples)
if(ORVI_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
