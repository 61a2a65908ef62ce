# qv_png: PNG pictures of renderer textures for the tools and tests that show
# or compare what the renderer drew (tools/png.h). Never linked into the bundle.
find_package(PNG REQUIRED)
qv_module(qv_png SOURCES ${CMAKE_CURRENT_LIST_DIR}/png.cpp DEPS PNG::PNG PUBLIC_DEPS qv_draw)
