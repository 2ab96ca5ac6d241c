# The Java classes of the installation, built into <build>/lib/zemjava.jar.
# Optional: without a JDK the archive is not built and the tests that need it skip.
find_package(Java 11 COMPONENTS Development Runtime QUIET)
if(Java_FOUND)
  include(UseJava)
  file(GLOB zem_java_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/halvorn/zem/*.java)
  set(CMAKE_JAVA_COMPILE_FLAGS -Xlint:all -Werror)
  add_jar(zemjava SOURCES ${zem_java_src} OUTPUT_DIR ${CMAKE_BINARY_DIR}/lib)
  if(TARGET test_crfc)
    add_dependencies(test_crfc zemjava)
  endif()
else()
  message(STATUS "No JDK found: lib/zemjava.jar is not built")
endif()
