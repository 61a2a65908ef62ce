qv_add_tool(quaverly-rx SOURCES ${CMAKE_CURRENT_LIST_DIR}/quaverly-rx.cpp LIBS qv_receiver qv_cli qv_wav)
