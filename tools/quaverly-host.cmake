# quaverly-host: a headless VST 3 host on the SDK's hosting classes, for trying
# the bundle, the demo and the end-to-end test.
if(NOT QV_WITH_SDK OR NOT TARGET sdk_hosting)
    return()
endif()
qv_add_tool(quaverly-host DESCRIPTION "run a Quaverly plug-in in real time without a DAW"
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quaverly-host.cpp
            ${QV_SDK_ROOT}/public.sdk/source/common/memorystream.cpp
            ${QV_SDK_ROOT}/public.sdk/source/vst/hosting/module_linux.cpp
    LIBS sdk_hosting qv_panel_logic qv_wav qv_cli qv_x11host Threads::Threads ${CMAKE_DL_LIBS})
# The SDK's own sources, built as it ships them.
set_source_files_properties(${QV_SDK_ROOT}/public.sdk/source/common/memorystream.cpp
                            ${QV_SDK_ROOT}/public.sdk/source/vst/hosting/module_linux.cpp
    PROPERTIES COMPILE_OPTIONS "-w")
