#pragma once
// SHA-256, AES-256-GCM, secure random, Base64 and UUID v4 over OpenSSL.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zs::crypto {

std::string sha256(std::string_view data);  // 32 raw bytes
std::string sha256Hex(std::string_view data);
Result<std::string> randomBytes(size_t n);
// nonce (12 bytes) + ciphertext + tag (16 bytes); key is 32 bytes.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view plaintext);
Result<std::string> aesGcmOpen(std::string_view key, std::string_view sealed);
std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);
std::string uuidV4();
std::string hexEncode(std::string_view data);

}  // namespace zs::crypto
