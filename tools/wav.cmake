# qv_wav: WAV writing, reading and tone measurement shared by the tools and
# the tests that check their recordings (tools/wav.h).
qv_module(qv_wav SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav.cpp)

