# One static library per folder of src/. Every .cpp below the folder belongs to it.
# The program links the libraries whole so that components registered by static
# initialisers are never dropped by the linker; the tests and benchmarks link
# them through one shared library (velmora_shared_tree).
set(VELMORA_LIBRARIES "" CACHE INTERNAL "")
# Headers written when configuring (from data files of the tree) sit here.
set(VELMORA_GENERATED ${CMAKE_BINARY_DIR}/generated)
# asio allocates its coroutine frames and handlers with ::operator new, which the
# program keeps per thread (src/app/block_cache.cpp), not with aligned_alloc.
set(VELMORA_DEFINITIONS BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC BOOST_ASIO_DISABLE_BOOST_ALIGN SPDLOG_FMT_EXTERNAL VELMORA_VERSION="${PROJECT_VERSION}")

option(VELMORA_UNITY "compile the files of each test program a few to a unit" ON)
option(VELMORA_UNITY_LIBS "compile the files of each library a few to a unit too" OFF)

# Compiles a target's files eight to a unit. The files given after the target, and
# files that include the codec definitions (they would instantiate, in every file
# after them, codecs only their own records' files can), stay units of their own.
function(velmora_units target)
  if(NOT VELMORA_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    file(STRINGS ${src} impl REGEX "#include \"core/json/codec_impl.hpp\"")
    if(impl)
      list(APPEND ARGN ${src})
    endif()
  endforeach()
  foreach(src IN LISTS ARGN)
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Writes a source embedding data files when configuring, again whenever one of
# them changes. A build step would hold back every program linking the tree: Ninja
# would run it only in its turn among the libraries' files.
function(velmora_embed out script)
  cmake_parse_arguments(ARG "" "" "ARGS;DEPENDS" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARG_ARGS} -P ${script} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not write ${out}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${ARG_DEPENDS})
endfunction()

define_property(TARGET PROPERTY VELMORA_EXTERNAL BRIEF_DOCS "external libraries" FULL_DOCS "external libraries")

function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT sources)
    # A layer with no code yet still links as an (empty) library.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
    if(NOT EXISTS ${sources})
      file(WRITE ${sources} "")
    endif()
  endif()
  add_library(velmora_${name} STATIC ${sources})
  if(VELMORA_UNITY_LIBS)
    list(TRANSFORM ARG_ALONE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    velmora_units(velmora_${name} ${ARG_ALONE})
  endif()
  target_include_directories(velmora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(velmora_${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  # Each function in a section of its own, so that the program's link can place
  # the start-up code together (src/app/startup.order).
  target_compile_options(velmora_${name} PRIVATE -ffunction-sections)
  target_compile_definitions(velmora_${name} PUBLIC ${VELMORA_DEFINITIONS})
  # Project libraries are linked whole (velmora_link_all, velmora_shared_tree);
  # a library takes only the external libraries of its dependencies.
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^velmora_")
      get_target_property(inherited ${dep} VELMORA_EXTERNAL)
      # Their compile definitions too: spdlog compiled in header-only mode in
      # one layer would give the process a second logger registry.
      target_link_libraries(velmora_${name} PUBLIC ${inherited})
      list(APPEND externals ${inherited})
    else()
      target_link_libraries(velmora_${name} PUBLIC ${dep})
      list(APPEND externals ${dep})
    endif()
  endforeach()
  set_target_properties(velmora_${name} PROPERTIES VELMORA_EXTERNAL "${externals}")
  set(VELMORA_LIBRARIES ${VELMORA_LIBRARIES} velmora_${name} CACHE INTERNAL "")
endfunction()

# An external library the program takes into itself from its static archive,
# where the system has one: one shared library fewer for the dynamic linker at
# start-up. The test and benchmark programs keep the shared one, since their own
# code may open the same files through it, and two copies of SQLite in one
# process would each drop the other's file locks.
function(velmora_program_static target scope shared)
  cmake_parse_arguments(ARG "" "ARCHIVE" "" ${ARGN})
  find_library(VELMORA_STATIC_${ARG_ARCHIVE} NAMES lib${ARG_ARCHIVE}.a)
  if(VELMORA_STATIC_${ARG_ARCHIVE})
    target_link_libraries(${target} ${scope}
      "$<IF:$<BOOL:$<TARGET_PROPERTY:VELMORA_PROGRAM>>,${VELMORA_STATIC_${ARG_ARCHIVE}},${shared}>")
    if(TARGET ${shared})
      target_include_directories(${target} ${scope} $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
  else()
    target_link_libraries(${target} ${scope} ${shared})
  endif()
endfunction()

# A library loaded on first use (VELMORA_LAZY_LIBS): the target gets its headers
# and flags, not its link; else it is linked as usual.
function(velmora_lazy_link target scope)
  foreach(lib IN LISTS ARGN)
    if(NOT VELMORA_LAZY_LIBS)
      target_link_libraries(${target} ${scope} ${lib})
    elseif(TARGET ${lib})
      target_include_directories(${target} ${scope} $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_options(${target} ${scope} $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_OPTIONS>)
    endif()
  endforeach()
endfunction()

# Links every project library whole into an executable target.
function(velmora_link_all target)
  foreach(lib IN LISTS VELMORA_LIBRARIES)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()

# The whole tree once more as one shared library, for the test and benchmark
# programs: each linked the libraries whole, a copy of the tree apiece, and their
# copies outgrew the disk of a build machine. Consumers get what the libraries
# give theirs: the headers, the definitions and the external libraries.
function(velmora_shared_tree)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/velmora_tree.cpp)
  # Written once: touched again, it would relink every program on the tree.
  if(NOT EXISTS ${src})
    file(WRITE ${src} "")
  endif()
  add_library(velmora_tree SHARED ${src})
  foreach(lib IN LISTS VELMORA_LIBRARIES)
    target_link_libraries(velmora_tree PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    get_target_property(ext ${lib} INTERFACE_LINK_LIBRARIES)
    if(ext)
      list(APPEND externals ${ext})
    endif()
  endforeach()
  # The project's own libraries are inside the shared one already.
  list(FILTER externals EXCLUDE REGEX "velmora_")
  list(REMOVE_DUPLICATES externals)
  target_include_directories(velmora_tree INTERFACE ${PROJECT_SOURCE_DIR}/src ${VELMORA_GENERATED})
  target_compile_definitions(velmora_tree INTERFACE ${VELMORA_DEFINITIONS})
  target_link_libraries(velmora_tree INTERFACE ${externals})
  # mozjs wraps getenv and setenv and finds the C library's own after itself in
  # the load order: a program must load it before the C library, as velmora does,
  # even when its own code calls none of them (the linker would drop it).
  target_link_libraries(velmora_tree INTERFACE PkgConfig::MOZJS)
  target_link_options(velmora_tree INTERFACE LINKER:--no-as-needed)
endfunction()

function(velmora_link_tree target)
  target_link_libraries(${target} PRIVATE velmora_tree)
endfunction()

# One test executable per folder of tests/ (GoogleTest, run by ctest).
# DIR takes the sources from a sub-folder instead; EXCLUDE_DIRS leaves sub-folders
# out; SERIAL marks tests that use the program's fixed port (VELMORA_TEST_NETNS
# below says how they share the machine).
# What a program built of test sources needs besides its own files: gtest, the
# tests' headers, and the checkout's paths, which reach one file only (see
# tests/support/build_paths.hpp).
function(velmora_test_program target)
  set(paths ${PROJECT_SOURCE_DIR}/tests/support/build_paths.cpp)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/runtime_exit.cpp ${paths})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/build_paths.hpp)
  set_property(SOURCE ${paths} TARGET_DIRECTORY ${target} PROPERTY COMPILE_DEFINITIONS
    VELMORA_SOURCE_DIR_VALUE="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_VALUE="$<TARGET_FILE:velmora>")
endfunction()

# How a test executable's own files are compiled. A few to a unit: each of them
# instantiates the same asio, JSON and gtest templates, whose code generation is
# most of a test file's build.
function(velmora_test_units target)
  # The code under test is the libraries'; the test files themselves need little
  # optimisation (and an instrumented tree none).
  if(VELMORA_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  else()
    target_compile_options(${target} PRIVATE -O1)
  endif()
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE velmora_heavy)
  # A test file's helpers sit in a namespace named after the file (anonymous ones
  # would be one namespace across the unit); gcc warns about its constants there.
  if(VELMORA_UNITY)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  velmora_units(${target} ${PROJECT_SOURCE_DIR}/tests/support/build_paths.cpp)
endfunction()

# Tests that need the program's fixed port run one at a time, or side by side
# each in a network namespace of its own where this user may make one.
execute_process(COMMAND unshare --net sh -c "ip link set lo up" RESULT_VARIABLE netns_refused OUTPUT_QUIET ERROR_QUIET)
if(netns_refused EQUAL 0)
  set(netns_default ON)
else()
  set(netns_default OFF)
endif()
option(VELMORA_TEST_NETNS "run the tests of the real program each in a network namespace of its own" ${netns_default})

# A program of the tree that starts sandboxes finds their init beside itself.
# One copy per folder, made by a target of its own: programs built side by
# side would write the same file at once.
function(velmora_beside_init target)
  file(RELATIVE_PATH folder ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  string(MAKE_C_IDENTIFIER "velmora_init_in_${folder}" copy)
  if(NOT TARGET ${copy})
    add_custom_target(${copy}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:velmora-sandbox-init> ${CMAKE_CURRENT_BINARY_DIR}
      VERBATIM)
    add_dependencies(${copy} velmora-sandbox-init)
  endif()
  add_dependencies(${target} ${copy})
endfunction()

function(velmora_tests name)
  cmake_parse_arguments(ARG "SERIAL" "DIR" "EXCLUDE_DIRS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER sources EXCLUDE REGEX "^${dir}/${ex}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  velmora_test_program(test_${name})
  velmora_test_units(test_${name})
  velmora_link_tree(test_${name})
  # The tests start the program, so its link comes before theirs; a target
  # dependency would hold every test compile back until the whole tree is built.
  set_property(TARGET test_${name} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:velmora>)
  velmora_beside_init(test_${name})
  # Shells the tests start read their start-up files from an empty home, not
  # from the developer's, whose tools may be slow or leave locks behind when a
  # test ends a shell early.
  set(test_home ${CMAKE_BINARY_DIR}/test-home)
  file(MAKE_DIRECTORY ${test_home})
  set(props ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ENVIRONMENT_MODIFICATION "HOME=set:${test_home}")
  if(ARG_SERIAL)
    if(VELMORA_TEST_NETNS)
      set_property(TARGET test_${name} PROPERTY CROSSCOMPILING_EMULATOR sh ${PROJECT_SOURCE_DIR}/tests/support/own_netns.sh)
    else()
      list(APPEND props RUN_SERIAL TRUE)
    endif()
  endif()
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
