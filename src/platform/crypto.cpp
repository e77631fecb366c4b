/*
 * Provides hashing, random bytes, authenticated encryption, Base64, hex and UUID text as free
 * functions over OpenSSL or plain loops, with no shared state between calls. aesGcmSeal takes a
 * fresh nonce from randomBytes and lays out nonce, ciphertext and tag in one string. aesGcmOpen
 * splits that same layout back apart, so the two must agree on the 12- and 16-byte sizes.
 * sha256Hex and uuidV4 both reuse hexEncode for their text form.
 */
#include "platform/crypto.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace zs::crypto {

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string hexEncode(std::string_view data) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Each input byte becomes two lowercase hex digits, high nibble first, so byte 0xA7 gives 'a'
  // then '7'.
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes signals success only by returning 1; anything else becomes an error and the partly
  // filled buffer is dropped.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Error("crypto/rand: random source failed");
  return out;
}

namespace {
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
// These sizes fix the sealed layout; changing either makes everything sealed before unreadable.
constexpr size_t kNonce = 12, kTag = 16;
}  // namespace

Result<std::string> aesGcmSeal(std::string_view key, std::string_view plaintext) {
  if (key.size() != 32) return Error("crypto/aes: invalid key size");
  auto nonce = randomBytes(kNonce);
  if (!nonce) return nonce.error();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out = *nonce;
  // GCM adds no padding, so the ciphertext is exactly as long as the plaintext: 5 plaintext bytes
  // give 12 + 5 + 16 = 33 bytes.
  out.resize(kNonce + plaintext.size() + kTag);
  auto* o = reinterpret_cast<unsigned char*>(out.data()) + kNonce;
  int len = 0, fin = 0;
  // The cipher is chosen first, then the IV length is set, and only then are key and nonce
  // supplied, the order OpenSSL's GCM setup expects. The tag lands right after the ciphertext at o
  // + plaintext.size(), and any failing step yields the one generic error.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + plaintext.size()) != 1)
    return Error("crypto/aes: encryption failed");
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view sealed) {
  if (key.size() != 32) return Error("crypto/aes: invalid key size");
  // Input too short to hold a nonce and a tag gets the same text as a failed tag check, so callers
  // see one failure for both.
  if (sealed.size() < kNonce + kTag) return Error("cipher: message authentication failed");
  auto nonce = sealed.substr(0, kNonce);
  // The body lies between nonce and tag and may be empty: a sealed empty plaintext is exactly 28
  // bytes.
  auto body = sealed.substr(kNonce, sealed.size() - kNonce - kTag);
  std::string tag(sealed.substr(sealed.size() - kTag));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // The expected tag is set before DecryptFinal, which is where GCM compares it; a wrong key, an
  // altered byte or a wrong tag all fail there, and the partial output is discarded.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1)
    return Error("cipher: message authentication failed");
  return out;
}

namespace {
const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view data) {
  std::string out;
  // Reserves four characters per started three-byte group: 4 input bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into a 24-bit value, then splits it into four 6-bit indices into kB64.
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte emits two characters plus "=="; two leftover bytes emit three characters
  // plus "=".
  if (size_t rest = data.size() - i) {
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // Strict standard alphabet with padding, as Go's StdEncoding; errors name the offending byte offset.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The reported offset is the start of the incomplete final quad, so a 10-character input reports
  // byte 8.
  if (text.size() % 4 != 0)
    return Error(fmt::format("illegal base64 data at input byte {}", text.size() / 4 * 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // '=' counts as padding only in the final quad, at position 3, or at position 2 when
      // position 3 is also '='. Anywhere else it goes to val and is rejected.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        pad++;
        continue;
      }
      v[k] = val(c);
      if (v[k] < 0 || pad) return Error(fmt::format("illegal base64 data at input byte {}", i + k));
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    // A quad with two padding characters yields one byte, with one yields two, and otherwise
    // three.
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return out;
}

std::string uuidV4() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets the version nibble to 4 and the top two variant bits to 10, as the version-4 UUID format
  // defines; the other 122 bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  auto h = hexEncode(std::string_view(reinterpret_cast<char*>(b), 16));
  // Splits the 32 hex digits into 8-4-4-4-12 groups, giving the 36-character text form.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace zs::crypto
