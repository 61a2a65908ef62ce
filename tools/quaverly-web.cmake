qv_add_tool(quaverly-web DESCRIPTION "let any browser on the network hear a stream station"
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quaverly-web.cpp LIBS qv_webgate qv_cli)
