# qv_wav: WAV writing, reading and tone measurement shared by the tools and
# the tests that check their recordings (tools/wav.h).
qv_module(qv_wav SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav.cpp)

qv_add_fuzz(wav_fuzz SOURCES ${PROJECT_SOURCE_DIR}/fuzz/wav_fuzz.cpp LIBS qv_wav CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/wav)
