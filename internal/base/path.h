// Path helpers with the semantics the relay's operators expect (Go's filepath rules).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Go's filepath.Base: "" → ".", trailing slashes ignored, "///" → "/".
std::string_view baseName(std::string_view path);
// Go's filepath.Clean: "/x/.." → "/", "a//b/" → "a/b", "" → ".".
std::string cleanPath(std::string_view path);
// `TMPDIR` when it names an existing directory, else "/tmp".
std::string safeTempDir();

}  // namespace base
