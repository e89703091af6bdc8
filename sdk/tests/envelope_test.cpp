/*
 * Tests the signed Authorization value from its smallest parts upwards: the Ed25519 key, string
 * escaping, CBOR length headers, the canonical payload, and last the whole header. The final tests
 * decode that header layer by layer, from base64url to JSON to COSE bytes, and compare each layer
 * with bytes written out by hand. The signature is then checked through OpenSSL directly, against
 * a public key fixed in the test. Any change to these bytes changes what a verifier has to
 * reproduce.
 */
#include "sdk/envelope.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/text.hpp"

namespace sdk {
namespace {

// The decoded result is dereferenced unchecked, so pass only valid hex.
std::string unhex(std::string_view h) {
  const auto v = common::hex_decode(h);
  return std::string(v->begin(), v->end());
}

// RFC 8032, section 7.1, test 1.
const std::string kSeed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public half of kSeed, stated separately so that verification does not depend on the key
// class deriving it correctly.
const std::string kPublic =
    unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// Ed25519 hashes the message itself, so the digest argument is null and the whole message goes
// through the one-shot call. The result is stored first so that both OpenSSL objects are freed on
// either outcome.
bool verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(SigningKey, MatchesTheRfc8032Vector) {
  // Ed25519 signatures are deterministic, so an exact comparison works. A seed must be 32 bytes;
  // the five bytes of "short" are refused.
  const auto key = SigningKey::from_seed(kSeed);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), kPublic);
  EXPECT_EQ(common::hex_lower(key->sign("")),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_FALSE(SigningKey::from_seed("short"));
}

TEST(Envelope, EscapeQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain/path", "plain/path"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"tab\there", "tab\\u0009here"},
      {"nl\n", "nl\\u000a"},
      {std::string_view("\x00", 1), "\\u0000"},
      {"\x1f\x7f", "\\u001f\\u007f"},
      {"\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
      {"\xC2\xA0\xC3\xA9\xE2\x80\xA8", "\xC2\xA0\xC3\xA9\xE2\x80\xA8"},  // not Cc: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

// A byte string starts at 0x40, and lengths up to 23 are added to that byte: 0x40 + 23 = 0x57.
// From 24 on, 0x58 is followed by one length byte, and from 256 on, 0x59 by two, high byte first,
// so 256 gives 59 01 00.
TEST(Envelope, CborHeadersAtEachLengthBoundary) {
  struct Case {
    std::size_t len;
    std::string header;
  } cases[] = {{0, "\x40"},
               {23, "\x57"},
               {24, "\x58\x18"},
               {255, "\x58\xFF"},
               {256, std::string("\x59\x01\x00", 3)},
               {65535, "\x59\xFF\xFF"}};
  for (const auto& c : cases) {
    std::string out;
    encode_bstr(out, std::string(c.len, 'x'));
    EXPECT_EQ(out.substr(0, c.header.size()), c.header) << c.len;
    EXPECT_EQ(out.size(), c.header.size() + c.len);
  }
  std::string t;
  // Text strings start at 0x60, so ten characters give 0x6A.
  encode_text(t, "Signature1");
  EXPECT_EQ(t, "\x6ASignature1");
}

TEST(Envelope, CanonicalPayloadSortsKeysAndEscapesValues) {
  // The keys must come out in alphabetical order whatever the argument order, since the signature
  // covers these exact bytes.
  const std::string p = canonical_payload("ten\"ant", "GET", "/v1/a\nb", common::sha256_hex(""),
                                          1700000000, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(p,
            R"({"body_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("issued_at":1700000000,"method":"GET","nonce":"00112233445566778899aabbccddeeff",)"
            R"("path":"/v1/a\u000ab","tenant_id":"ten\"ant","v":1})");
}

TEST(Envelope, HeaderValueCarriesAVerifiableCoseSign1) {
  const auto key = SigningKey::from_seed(kSeed);
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const std::string body = R"({"q":"light"})";
  const std::string header =
      sign_tenant_service_envelope("t1", "POST", "/v1/tenants/t1/search", body, *key, nonce, 42);
  // Nonce and time are arguments and the signature is deterministic, so equal inputs give an equal
  // header.
  EXPECT_EQ(header, sign_tenant_service_envelope("t1", "POST", "/v1/tenants/t1/search", body, *key,
                                                 nonce, 42));

  ASSERT_TRUE(header.starts_with("Larch-Envelope_v1 "));
  // 18 is the length of the scheme name with its space. The rest is unpadded base64url.
  const std::string b64 = header.substr(18);
  EXPECT_EQ(b64.find_first_of("=+/ "), std::string::npos);
  const auto env = common::base64url_decode(b64);
  ASSERT_TRUE(env);

  const std::string digest = common::sha256_hex(body);
  // The outer JSON has its own field order, v first, unlike the sorted payload that is signed.
  const std::string prefix = R"({"envelope":{"v":1,"tenant_id":"t1","method":"POST",)"
                             R"("path":"/v1/tenants/t1/search","body_sha256":")" +
                             digest + R"(","issued_at":42,"nonce":")" + nonce +
                             R"("},"proof":{"type":"tenant_service","tenant_service_cose":")";
  ASSERT_TRUE(env->starts_with(prefix)) << *env;
  ASSERT_TRUE(env->ends_with("\"}}"));
  // The 3 is the length of the closing "}} after the COSE text.
  const std::string cose_b64 = env->substr(prefix.size(), env->size() - prefix.size() - 3);
  const auto cose = common::base64url_decode(cose_b64);
  ASSERT_TRUE(cose);

  const std::string payload =
      canonical_payload("t1", "POST", "/v1/tenants/t1/search", digest, 42, nonce);
  // Between 24 and 255 bytes the payload's length takes exactly one byte after 0x58, which the
  // bytes built below rely on.
  ASSERT_GE(payload.size(), 24u);
  ASSERT_LT(payload.size(), 256u);
  // 84 opens an array of four: the three-byte protected header 43 A1 01 27, an empty map A0, the
  // payload, and a signature of 0x40 = 64 bytes.
  std::string expected = "\x84\x43\xA1\x01\x27\xA0\x58";
  expected.push_back(static_cast<char>(payload.size()));
  expected += payload;
  expected += "\x58\x40";
  ASSERT_EQ(cose->size(), expected.size() + 64);
  EXPECT_EQ(cose->substr(0, expected.size()), expected);

  // The to-be-signed bytes, framed here by hand: the four items without an array header.
  std::string tbs = "\x6ASignature1\x43\xA1\x01\x27\x40\x58";
  // Before the payload come the context text, the protected header and 40, an empty byte string
  // for the external data.
  tbs.push_back(static_cast<char>(payload.size()));
  tbs += payload;
  EXPECT_EQ(sig_structure(kProtectedHeaderBstr, payload), tbs);
  const std::string sig = cose->substr(expected.size());
  EXPECT_TRUE(verify(kPublic, tbs, sig));
  // With the array byte 84 put in front, the same signature must fail, which pins down that it
  // covers the items alone.
  EXPECT_FALSE(verify(kPublic, "\x84" + tbs, sig));
}

TEST(Envelope, EmptyBodyDigestAndQueryFreePath) {
  const auto key = SigningKey::from_seed(kSeed);
  // An empty body is still hashed, giving the SHA-256 of no bytes, and a time of 0 is written out
  // rather than dropped.
  const std::string header =
      sign_tenant_service_envelope("t", "GET", "/v1/x", "", *key, std::string(32, '0'), 0);
  const auto env = common::base64url_decode(header.substr(18));
  ASSERT_TRUE(env);
  EXPECT_NE(
      env->find(
          R"("body_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"),
      std::string::npos);
  EXPECT_NE(env->find(R"("issued_at":0,)"), std::string::npos);
}

}  // namespace
}  // namespace sdk
