# Test double of the camera-extension host for extension unit tests (included from CMakeLists.txt).
add_library(hostos_testing_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/FakeExtensionHost.cpp)
target_link_libraries(hostos_testing_fake PUBLIC hostos_headers hostos_core hostos_cmio Threads::Threads
                      PRIVATE hostos_internal)
