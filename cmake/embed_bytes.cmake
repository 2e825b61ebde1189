# Writes a file's bytes as a C++ array, for a program that carries the file inside itself.
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=kName -P embed_bytes.cmake
# defines pellomire::embedded::kName (the bytes) and kNameSize.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Lines of 24 bytes, for a source file that editors and compilers read without trouble.
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " _bytes "${_bytes}")
get_filename_component(_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.part"
  "// Made at build time from ${_name}.\n"
  "#include <cstddef>\n\n"
  "namespace pellomire::embedded {\n\n"
  "extern const unsigned char ${NAME}[] = {\n  ${_bytes}\n};\n"
  "extern const std::size_t ${NAME}Size = ${_size};\n\n"
  "}  // namespace pellomire::embedded\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
