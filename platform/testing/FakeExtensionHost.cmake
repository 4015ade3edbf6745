# Test double of the camera-extension host for extension unit tests (included from CMakeLists.txt).
add_library(hostos_testing_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/FakeExtensionHost.cpp)
target_link_libraries(hostos_testing_fake PUBLIC hostos_headers hostos_core hostos_cmio Threads::Threads
                      PRIVATE hostos_internal)
# Pixel buffers of foreign formats are built from the core's own buffer object.
target_include_directories(hostos_testing_fake PRIVATE ${PROJECT_SOURCE_DIR}/platform/core)
