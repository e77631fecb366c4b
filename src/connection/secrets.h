#pragma once
// Protection of the secrets kept in the connection store (server passwords, API keys):
// AES-256-GCM under a random key in a file beside the store, readable by the desktop program
// and the service alike. Values without the prefix are clear text from older files.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zs::connection {

inline constexpr std::string_view kSecretPrefix = "lenc:v1:";

class SecretBox {
 public:
  // `keyPath`: the key file; created (owner-only) the first time a value is protected.
  explicit SecretBox(std::string keyPath) : keyPath_(std::move(keyPath)) {}

  // Empty stays empty: there is nothing to hide and no key needs to exist for it.
  Result<std::string> protect(std::string_view clear);
  // Clear text (no prefix) is returned unchanged.
  Result<std::string> unprotect(std::string_view stored);

  static bool isProtected(std::string_view stored) { return stored.substr(0, kSecretPrefix.size()) == kSecretPrefix; }
  const std::string& keyPath() const { return keyPath_; }

 private:
  Result<std::string> key(bool create);

  std::string keyPath_;
  std::mutex mu_;
  std::optional<std::string> key_;
};

}  // namespace zs::connection
