# Turns one interface file into a C++ source holding its bytes:
#   cmake -DIN=<file> -DOUT=<source> -DSYM=<identifier> -P embed.cmake
# Every byte is written as a \xNN escape. An escape ends at the next
# backslash, so no byte can run into the one after it.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace stash::ui::embedded {\n"
  "extern const char ${SYM}[];\n"
  "extern const std::size_t ${SYM}_size;\n"
  "const char ${SYM}[] = \"${escaped}\";\n"
  "const std::size_t ${SYM}_size = ${size};\n"
  "}  // namespace stash::ui::embedded\n")
file(RENAME "${OUT}.tmp" "${OUT}")
