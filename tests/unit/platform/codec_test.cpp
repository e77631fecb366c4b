/*
 * Checks the platform helpers in isolation: base64 round trip and strict decoding, AES-GCM sealing
 * with tamper detection, gzip with an output limit, the UUID v4 layout, Error wrapping that keeps
 * detail, and JSON parsing that reports errors without throwing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/gzip.h"
#include "platform/json.h"

using namespace zs;

TEST(Codec, Base64RoundTripAndStrictness) {
  // The last input has an embedded NUL, so its length is given explicitly.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    auto d = crypto::base64Decode(crypto::base64Encode(s));
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(crypto::base64Encode("fo"), "Zm8=");
  // Rejects missing padding, padding mid-string, a character outside the alphabet and all padding.
  for (const char* bad : {"Zm8", "Zm=8", "Z!8=", "===="}) EXPECT_FALSE(crypto::base64Decode(bad)) << bad;
}

TEST(Codec, AesGcmDetectsTampering) {
  std::string key(32, 'k');
  auto sealed = crypto::aesGcmSeal(key, "segredo");
  ASSERT_TRUE(sealed);
  // 12-byte nonce + 7 ciphertext bytes + 16-byte tag = 35.
  EXPECT_EQ(sealed->size(), 12 + 7 + 16);
  EXPECT_EQ(*crypto::aesGcmOpen(key, *sealed), "segredo");
  std::string bad = *sealed;
  bad[14] ^= 1;
  EXPECT_FALSE(crypto::aesGcmOpen(key, bad));
  EXPECT_FALSE(crypto::aesGcmOpen(std::string(32, 'x'), *sealed));
}

TEST(Codec, GzipRoundTripAndLimits) {
  std::string big(1 << 20, 'a');
  auto z = gz::compress(big);
  ASSERT_TRUE(z);
  EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
  EXPECT_EQ(*gz::decompress(*z), big);
  // The 1 MiB output exceeds the 1000-byte limit, so decompression fails.
  EXPECT_FALSE(gz::decompress(*z, 1000));
  EXPECT_FALSE(gz::decompress("not gzip at all, definitely not"));
}

TEST(Codec, UuidV4Shape) {
  auto u = crypto::uuidV4();
  ASSERT_EQ(u.size(), 36u);
  // Index 14 holds the version digit in the standard 8-4-4-4-12 layout.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(u, crypto::uuidV4());
}

TEST(Errors, WrapKeepsChainAndDetail) {
  struct Splittable { bool v; };
  Error inner = Error("HTTP 422: bad").withDetail(Splittable{true});
  Error outer = Error::wrap("table vendas", inner);
  EXPECT_EQ(outer.text(), "table vendas: HTTP 422: bad");
  // The detail attached to the inner error is still reachable after wrapping.
  ASSERT_TRUE(outer.detail<Splittable>());
  EXPECT_TRUE(outer.detail<Splittable>()->v);
  EXPECT_FALSE(outer.is(ErrCode::Canceled));
}

TEST(Codec, JsonParseNeverThrows) {
  for (const char* bad : {"[1e400]", "{", "", "\"\\ud800\"x", "nul"}) {
    auto r = parseJson(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      // The error text must not contain the JSON library's raw exception message.
      EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos) << r.error().text();
    }
  }
}
