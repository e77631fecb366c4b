#pragma once
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zs::gz {

// One-shot gzip at the default level (6).
Result<std::string> compress(std::string_view data, int level = 6);
// Inflates a gzip stream; refuses output beyond `maxOut` bytes.
Result<std::string> decompress(std::string_view data, size_t maxOut = 256u << 20);

}  // namespace zs::gz
