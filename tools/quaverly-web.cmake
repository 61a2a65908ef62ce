# quaverly-web: the browser gateway. Its page (web/page.html) is embedded into
# a header generated at build time; the server (webgate.cpp) is a library of its
# own so its fuzzer runs the same request handling.
set(qv_web_page_h ${CMAKE_CURRENT_BINARY_DIR}/generated/tools/web_page.h)
add_custom_command(OUTPUT ${qv_web_page_h}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/web/page.html -DOUT=${qv_web_page_h}
            -DNAME=kWebPage -P ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/web/page.html ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    COMMENT "Embedding web/page.html")
qv_module(qv_webgate SOURCES ${CMAKE_CURRENT_LIST_DIR}/webgate.cpp ${qv_web_page_h}
          PUBLIC_DEPS qv_web qv_receiver qv_compat Threads::Threads)
target_include_directories(qv_webgate PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
qv_add_tool(quaverly-web DESCRIPTION "let any browser on the network hear a stream station"
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quaverly-web.cpp LIBS qv_webgate qv_cli)
