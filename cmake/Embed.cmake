# cmake -DIN=file -DOUT=header -DNAME=kName -P Embed.cmake
# Writes header with the bytes of file as `static const unsigned char NAME[]`
# and their count as `NAME##Size`, so a program carries the file inside it.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
get_filename_component(source_name "${IN}" NAME)
file(WRITE "${OUT}.tmp"
     "/* Generated from ${source_name} at build time; edit that file instead. */\n"
     "#pragma once\n#include <stddef.h>\n"
     "static const unsigned char ${NAME}[] = {\n${bytes}0x00};\n"
     "static const size_t ${NAME}Size = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
