# Writes OUT: a C++ source that defines the char array NAME holding the bytes
# of the text file IN, so the program carries the file's content.
file(READ ${IN} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUT}.tmp "namespace velmora {\nextern const char ${NAME}[];\nconst char ${NAME}[] = {${bytes}'\\0'};\n}\n")
# Only a changed text touches the source, so configuring again rebuilds nothing.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
