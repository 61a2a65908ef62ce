qv_add_tool(quaverly-listen DESCRIPTION "connect to a stream station and report what it sends"
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quaverly-listen.cpp
            LIBS qv_wire qv_compat qv_cli qv_wav)
