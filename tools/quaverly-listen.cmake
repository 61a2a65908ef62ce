qv_add_tool(quaverly-listen SOURCES ${CMAKE_CURRENT_LIST_DIR}/quaverly-listen.cpp LIBS qv_stream qv_wav)
