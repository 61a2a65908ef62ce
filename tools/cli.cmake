# qv_cli: the failure and usage messages every quaverly-<verb> tool shares (tools/cli.h).
qv_module(qv_cli SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli.cpp)
target_compile_definitions(qv_cli PRIVATE QV_VERSION="${PROJECT_VERSION}")
