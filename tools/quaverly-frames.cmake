# quaverly-frames: the visualizer rendered from a WAV file or generated audio into PNG frames.
qv_add_tool(quaverly-frames DESCRIPTION "render the Quaverly visualizer into PNG pictures"
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quaverly-frames.cpp LIBS qv_visual qv_png qv_wav qv_cli)
