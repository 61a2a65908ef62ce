# qv_x11host: the top-level X11 window with the Linux run loop that hosts a
# plug-in view (tools/x11host.h), for quaverly-host --editor and the editor tests.
if(NOT QV_WITH_SDK)
    return()
endif()
find_package(X11 REQUIRED)
add_library(qv_x11host STATIC ${CMAKE_CURRENT_LIST_DIR}/x11host.cpp)
target_include_directories(qv_x11host PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_x11host PUBLIC sdk PRIVATE qv_draw qv_png X11::X11)
