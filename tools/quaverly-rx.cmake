qv_add_tool(quaverly-rx DESCRIPTION "find stream stations and record or play one of them"
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quaverly-rx.cpp LIBS qv_receiver qv_cli qv_wav)
