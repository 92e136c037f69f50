# cmake -DIN=<descriptor set> -DOUT=<file.inc> -P embed_descriptor.cmake
# Writes the bytes of a serialized descriptor set as a C array initialiser.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "${bytes}\n")
