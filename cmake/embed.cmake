# Turns one data file into a C++ source that returns its bytes as a string_view.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR nbytes "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace quarn::data {\nstatic const char ${NAME}_bytes[] = {${body} 0};\nstd::string_view ${NAME}() { return std::string_view(${NAME}_bytes, ${nbytes}); }\n}\n")
