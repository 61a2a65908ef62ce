qv_add_tool(quaverly-tap DESCRIPTION "list the local audio taps and follow one of them"
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quaverly-tap.cpp LIBS qv_tap qv_wav qv_cli)
