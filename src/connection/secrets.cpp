#include "connection/secrets.h"

#include <filesystem>
#include <system_error>

#include "platform/crypto.h"
#include "platform/system.h"
#include "platform/text.h"

namespace zs::connection {

namespace {

constexpr size_t kKeySize = 32;

Result<std::string> readKeyFile(const std::string& path) {
  auto data = sys::readFile(path);
  if (!data.ok()) return data.error();
  auto raw = crypto::base64Decode(trimSpace(*data));
  if (!raw.ok() || raw->size() != kKeySize) return errorf("secret key {}: invalid content", path);
  return raw;
}

}  // namespace

Result<std::string> SecretBox::key(bool create) {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  if (sys::fileExists(keyPath_) || !create) {
    auto k = readKeyFile(keyPath_);
    if (!k.ok()) return k.error();
    key_ = *k;
    return *key_;
  }
  auto fresh = crypto::randomBytes(kKeySize);
  if (!fresh.ok()) return fresh.error();
  namespace fs = std::filesystem;
  fs::path target(keyPath_);
  if (target.has_parent_path()) {
    if (auto st = sys::mkdirAll(target.parent_path().string(), 0700); !st.ok()) return st.error();
  }
  // The desktop program and the service may both create the key at once: write a private
  // temporary file and hard-link it into place, which fails if the other one won; then use theirs.
  std::string tmp = keyPath_ + "." + crypto::uuidV4() + ".tmp";
  if (auto st = sys::writeFileAtomic(tmp, crypto::base64Encode(*fresh) + "\n", 0600); !st.ok()) return st.error();
  std::error_code ec;
  fs::create_hard_link(tmp, target, ec);
  if (ec && ec != std::errc::file_exists && !sys::fileExists(keyPath_)) {
    // No hard links on this file system: a rename still never leaves half a key.
    auto st = sys::renameFile(tmp, keyPath_);
    if (!st.ok()) return st.error();
  }
  fs::remove(tmp, ec);
  auto k = readKeyFile(keyPath_);
  if (!k.ok()) return k.error();
  key_ = *k;
  return *key_;
}

Result<std::string> SecretBox::protect(std::string_view clear) {
  if (clear.empty()) return std::string();
  auto k = key(true);
  if (!k.ok()) return Error::wrap("protect secret", k.error());
  auto sealed = crypto::aesGcmSeal(*k, clear);
  if (!sealed.ok()) return Error::wrap("protect secret", sealed.error());
  return std::string(kSecretPrefix) + crypto::base64Encode(*sealed);
}

Result<std::string> SecretBox::unprotect(std::string_view stored) {
  if (!isProtected(stored)) return std::string(stored);
  auto k = key(false);
  if (!k.ok()) return Error::wrap("unprotect secret", k.error());
  auto raw = crypto::base64Decode(stored.substr(kSecretPrefix.size()));
  if (!raw.ok()) return Error::wrap("unprotect secret", raw.error());
  auto clear = crypto::aesGcmOpen(*k, *raw);
  if (!clear.ok()) return Error::wrap("unprotect secret", clear.error());
  return clear;
}

}  // namespace zs::connection
