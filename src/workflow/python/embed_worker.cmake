# Writes IN's bytes as a C++ array (worker.py into the studio, so it needs no file beside it).
# Bytes, not a raw string: some compilers bound the length of one string literal.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Made from worker.py at build time.\n#include \"workflow/python/worker_source.h\"\n\n"
  "namespace calderix::workflow::python {\n\nnamespace {\nconst char kBytes[] = {\n${bytes}0};\n}  // namespace\n\n"
  "const std::string_view kWorkerSource{kBytes, ${size}};\n\n}  // namespace calderix::workflow::python\n")
file(RENAME "${OUT}.tmp" "${OUT}")
