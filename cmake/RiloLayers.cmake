# One static library per layer. A layer's sources are every .cpp/.c directly in its folders
# (not in sub-folders, which are layers of their own). An empty layer is an interface library,
# so that a layer can be declared before its first file exists.
function(rilo_layer name)
  cmake_parse_arguments(L "" "" "DIRS;DEPS;EXTERNAL" ${ARGN})
  set(srcs "")
  foreach(dir IN LISTS L_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/source/${dir}/*.cpp"
         "${CMAKE_SOURCE_DIR}/source/${dir}/*.c")
    list(APPEND srcs ${found})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/source")
    target_link_libraries(${name} PUBLIC ${L_DEPS} ${L_EXTERNAL} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/source")
    target_link_libraries(${name} INTERFACE ${L_DEPS} ${L_EXTERNAL} Threads::Threads)
  endif()
endfunction()

# A GoogleTest binary registered with CTest. Each test folder's CMakeLists.txt calls this once
# with the layers it tests; its sources are the *_test.cpp files of that folder and below.
function(rilo_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    RILO_FIXTURE_DIR="${RILO_FIXTURE_DIR}"
    RILO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    RILO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()
