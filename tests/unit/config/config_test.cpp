/*
 * Checks that Save writes secret fields as prefixed AES-256-GCM values, and that a separate
 * decoder built only on OpenSSL can open them. It also checks how Load handles partial, plain,
 * foreign-sealed, empty and malformed YAML, and that profile and mapping data survive a
 * save-then-load round trip. Each test works inside a TempDir that is removed when the test ends.
 * Files are written with put or Save and read back as raw text with slurp, so the assertions see
 * exactly what was stored. yamlValue pulls one indented key's value out of that text, which is how
 * the sealed strings reach independentDecrypt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "config/config.h"
#include "platform/system.h"

using namespace zs;
using namespace zs::config;
namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the trailing XXXXXX in place to make a unique directory, and the destructor
// deletes it with everything inside when the test scope ends.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zs-config-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // Joins a bare name onto the directory; the file need not exist yet.
  std::string file(const std::string& n) const { return (path / n).string(); }
};

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  // A missing or unreadable file gives an empty string rather than an error.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The ofstream is a temporary, so it is flushed and closed at the end of this statement, before
// any following Load opens the file.
void put(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

// The documented format, decoded with OpenSSL alone: base64(nonce|ciphertext|tag) behind "enc:v1:",
// key = SHA-256("zeltopanel-sync/cfg" 0x1F host 0x1F account).
std::string independentDecrypt(const std::string& value) {
  // rfind from position 0 matches only at the start, so this asserts the prefix; the prefix is 7
  // characters long, which is why substr(7) follows.
  EXPECT_EQ(value.rfind("enc:v1:", 0), 0u);
  std::string b64 = value.substr(7);
  std::string raw(b64.size(), '\0');
  // EVP_DecodeBlock counts '=' padding as zero bytes in its return value, so a final group ending
  // in "==" reports 3 bytes where only 1 is real.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // The blob must be longer than 12 nonce bytes plus 16 tag bytes.
  EXPECT_GT(n, 28);
  // find_last_not_of gives the index of the last data character, so for a 44-character string
  // ending in one '=', pad = 44 - 42 - 1 = 1.
  size_t pad = b64.size() - b64.find_last_not_of('=') - 1;
  raw.resize(static_cast<size_t>(n) - pad);

  char host[256] = {0};
  // Passing one byte less than the zeroed buffer keeps the name NUL-terminated even if gethostname
  // truncates it.
  gethostname(host, sizeof host - 1);
  // The key input depends on the host name and the effective user, so this decoder only succeeds
  // on the same host and as the same user that ran Save.
  std::string material = std::string("zeltopanel-sync/cfg") + '\x1f' + host + '\x1f' + getpwuid(geteuid())->pw_name;
  unsigned char key[32];
  // A SHA-256 digest is exactly the 32 bytes AES-256 needs.
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key);

  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  // Layout is nonce(12) | ciphertext | tag(16); a 40-byte blob leaves 12 bytes of ciphertext.
  size_t ctLen = raw.size() - 12 - 16;
  std::string out(ctLen, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The cipher is chosen first with no key, so the IV length can be set to 12 before key and nonce
  // are supplied in the second init.
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(c, nullptr, nullptr, key, in);
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, in + 12, static_cast<int>(ctLen));
  // GCM needs the expected tag set before DecryptFinal_ex, which returns 1 only when the tag
  // matches.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 12 + ctLen));
  int ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(ok, 1) << "authentication failed";
  return out;
}

std::string yamlValue(const std::string& text, const std::string& key) {
  // Callers pass the four-space indent with the key, so a same-named key in another section or at
  // the top level does not match.
  auto pos = text.find(key + ": ");
  if (pos == std::string::npos) return "";
  auto start = pos + key.size() + 2;
  // If the value is on the last line with no newline, find returns npos and substr clamps to the
  // end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

// Save must seal both secrets, keep the plaintext out of the file, set mode 0600, and leave the
// in-memory Config untouched.
TEST(Config, SavedSecretsDecryptWithTheDocumentedAlgorithm) {
  TempDir d;
  Config c = defaultConfig();
  c.server.api_key = "chave-da-empresa-123";
  c.database.password = "s3nh@:/?";
  ASSERT_TRUE(Save(c, d.file("config.yaml")).ok());
  auto text = slurp(d.file("config.yaml"));
  EXPECT_EQ(independentDecrypt(yamlValue(text, "    api_key")), "chave-da-empresa-123");
  EXPECT_EQ(independentDecrypt(yamlValue(text, "    password")), "s3nh@:/?");
  EXPECT_EQ(text.find("chave-da-empresa"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(d.file("config.yaml").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so only permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c.server.api_key, "chave-da-empresa-123") << "Save must not change the record";

  // Fresh nonce every time, same plaintext.
  ASSERT_TRUE(Save(c, d.file("again.yaml")).ok());
  auto again = slurp(d.file("again.yaml"));
  // Each encryption draws a fresh nonce, so the same plaintext saved twice gives different text,
  // yet both load back to the same value.
  EXPECT_NE(yamlValue(text, "    api_key"), yamlValue(again, "    api_key"));
  auto back = Load(d.file("again.yaml"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->server.api_key, "chave-da-empresa-123");
  EXPECT_EQ(back->database.password, "s3nh@:/?");
}

// A file holding only server.api_key loads with zero or default values elsewhere, and api_url
// takes the default cloud base.
TEST(Config, PlainKeyOnlyFileLoadsWithDefaultsAndSavesEncrypted) {
  TempDir d;
  put(d.file("c.yaml"), "server:\n    api_key: plain-key\n");
  auto c = Load(d.file("c.yaml"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->server.api_url, defaultCloudAPIBase());
  EXPECT_EQ(c->server.api_key, "plain-key");
  EXPECT_EQ(c->server.timeout, 0);
  EXPECT_FALSE(c->scheduler.enabled);
  EXPECT_EQ(c->client.name, "");
  ASSERT_TRUE(Save(*c, d.file("c.yaml")).ok());
  auto text = slurp(d.file("c.yaml"));
  // Saving a loaded plain key writes it back sealed.
  EXPECT_EQ(yamlValue(text, "    api_key").rfind("enc:v1:", 0), 0u);
  // An absent profile and empty mappings are left out of the written file entirely.
  EXPECT_EQ(text.find("profile:"), std::string::npos);
  EXPECT_EQ(text.find("mappings:"), std::string::npos);
  // Every other key is written, four-space indented, in order.
  EXPECT_NE(text.find("client:\n    name: \"\"\n    auto_start: false\n"), std::string::npos) << text;
  // Sections keep a fixed order in the output.
  EXPECT_LT(text.find("scheduler:"), text.find("database:"));
}

TEST(Config, ProtectedValueEdgeCases) {
  // Exactly the prefix: never encrypted, and it cannot be decrypted either.
  EXPECT_EQ(*Encrypt("enc:v1:"), "enc:v1:");
  auto d = Decrypt("enc:v1:");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "ciphertext too short");
  auto shortOne = Decrypt("enc:v1:" + std::string("AAAA"));  // 3 bytes
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(shortOne.error().text(), "ciphertext too short");
  EXPECT_FALSE(Decrypt("enc:v1:@@not-base64@@"));
  // Values without the prefix pass through Decrypt unchanged, and the empty string is neither
  // sealed nor unsealed.
  EXPECT_EQ(*Decrypt("plain"), "plain");
  EXPECT_EQ(*Decrypt(""), "");
  EXPECT_EQ(*Encrypt(""), "");

  // A value sealed elsewhere (wrong key) loads as the literal text and is written back unchanged.
  TempDir dir;
  std::string foreign = "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  put(dir.file("c.yaml"), "database:\n    password: " + foreign + "\n");
  auto c = Load(dir.file("c.yaml"));
  ASSERT_TRUE(c);
  // A decryption failure during Load is not an error; the field keeps the prefixed text verbatim.
  EXPECT_EQ(c->database.password, foreign);
  ASSERT_TRUE(Save(*c, dir.file("c.yaml")).ok());
  // Save does not seal an already prefixed value again, so the foreign text round-trips byte for
  // byte.
  EXPECT_EQ(yamlValue(slurp(dir.file("c.yaml")), "    password"), foreign);
}

// Each malformed document must fail Load with a message that contains the decoder's fragment. The
// cases cover a wrong scalar type, a sequence where a mapping is expected, broken syntax, a scalar
// where a list is expected, and an integer beyond int64.
TEST(Config, BadDocumentsFailWithTheDecoderError) {
  TempDir d;
  struct Case { const char* doc; const char* contains; } cases[] = {
      {"server:\n    timeout: abc\n", "cannot unmarshal !!str `abc` into int64"},
      {"scheduler:\n    enabled: \"yes\"\n", "into bool"},
      {"client: [1, 2]\n", "into config.ClientConfig"},
      {"server:\n  api_url: x\n bad: : :\n", "yaml: line"},
      {"mappings: 12\n", "into []config.TableMapping"},
      {"database:\n    port: 99999999999999999999999\n", "into int64"},
  };
  for (auto& c : cases) {
    put(d.file("bad.yaml"), c.doc);
    auto r = Load(d.file("bad.yaml"));
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().text().find(c.contains), std::string::npos) << r.error().text();
  }
  auto missing = Load(d.file("nope.yaml"));
  ASSERT_FALSE(missing);
  // The missing-file error carries the system's "no such file" text.
  EXPECT_NE(missing.error().text().find("no such file"), std::string::npos);
  // Unknown keys are ignored; an empty file is an empty config.
  put(d.file("ok.yaml"), "extra: 1\nclient:\n    name: Loja\n    color: blue\n");
  EXPECT_EQ(Load(d.file("ok.yaml"))->client.name, "Loja");
  put(d.file("empty.yaml"), "");
  // An empty file is accepted as an empty config, not an error.
  EXPECT_TRUE(Load(d.file("empty.yaml")));
}

// DeactivateProfile keeps the profile data and only clears is_active, and Save and Load carry both
// the profile and the mappings through.
TEST(Config, RoundTripKeepsProfileAfterDeactivationAndMappings) {
  TempDir d;
  Config c = defaultConfig();
  c.profile = {"zelto-quelvar-v1", "Quelvar", "1.0.0", "triggers", "", "", true, true};
  c.DeactivateProfile();
  TableMapping m;
  m.name = "vendas";
  m.enabled = true;
  m.source.table = "orcamento";
  m.columns.push_back({"id", "external_id"});
  m.sync = {"incremental", "sync_timestamp", "id", 500};
  c.mappings.push_back(m);
  c.client.name = "123";  // must stay a text
  ASSERT_TRUE(Save(c, d.file("c.yaml")).ok());
  auto text = slurp(d.file("c.yaml"));
  EXPECT_NE(text.find("is_active: false"), std::string::npos);
  auto back = Load(d.file("c.yaml"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->profile.id, "zelto-quelvar-v1");
  EXPECT_EQ(back->profile.installation_mode, "triggers");
  EXPECT_FALSE(back->profile.is_active);
  EXPECT_FALSE(back->IsProfileActive());
  EXPECT_EQ(back->client.name, "123");
  ASSERT_EQ(back->mappings.size(), 1u);
  EXPECT_EQ(back->mappings[0].columns[0].target, "external_id");
  EXPECT_EQ(back->mappings[0].sync.batch_size, 500);
}
