// The text a UEF text chunk holds (origin, title, instructions, position marker), made safe to
// show once, where it is read, by everything below the faces that makes text of it.
//
// Usage:
//   char bytes[256];
//   const std::string origin = printableText(bytes, file.read(bytes, sizeof bytes));
#pragma once

#include <cstddef>
#include <string>

// bytes up to the first zero byte as printable ASCII: a line break becomes a space and any other
// byte below 0x20 or above 0x7E a '?', so that a tape's text can send no terminal control
// sequences and reads the same in any code page.
std::string printableText(const char* bytes, size_t size);
