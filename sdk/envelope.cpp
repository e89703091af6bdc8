/*
 * Turns one request into a signed Authorization header value. The body is hashed, the digest and
 * request fields are written as a canonical JSON payload, and that payload is signed with Ed25519
 * inside a CBOR COSE_Sign1 message. The same fields then go into an outer JSON object beside the
 * encoded message, and the whole is base64url-encoded behind a fixed prefix. The signature covers
 * exact bytes, so key order, spacing and escaping in the payload are part of the format.
 */
#include "sdk/envelope.hpp"

#include <sodium.h>

#include <stdexcept>

#include "common/digest.hpp"
#include "common/text.hpp"

namespace sdk {

std::shared_ptr<const SigningKey> SigningKey::from_seed(std::string_view seed32) {
  // sodium_init is idempotent and safe to call from several threads at once.
  if (seed32.size() != 32 || sodium_init() < 0) return nullptr;
  // The constructor is private, which rules out make_shared. Owning the key from here on also
  // means the destructor wipes the buffer if key derivation fails below.
  std::shared_ptr<SigningKey> key(new SigningKey());
  std::array<unsigned char, 32> public_key{};
  if (crypto_sign_ed25519_seed_keypair(public_key.data(), key->secret_.data(),
                                       reinterpret_cast<const unsigned char*>(seed32.data())) != 0)
    return nullptr;
  return key;
}

// Uses sodium_memzero because a plain memset on a dying object may be optimised away.
SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::string SigningKey::sign(std::string_view message) const {
  std::string sig(64, '\0');
  unsigned long long sig_len = 0;
  // Ed25519 signing with a well-formed key cannot fail; the check guards a broken library.
  if (crypto_sign_ed25519_detached(reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                                   reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size(), secret_.data()) != 0 ||
      sig_len != 64)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

std::string SigningKey::public_key() const {
  // The second half of a libsodium secret key is the public key.
  return std::string(reinterpret_cast<const char*>(secret_.data()) + 32, 32);
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto control = [&](unsigned c) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      control(c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F are control characters too.
      control(static_cast<unsigned char>(text[i + 1]));
      // Skips the continuation byte already consumed as part of this pair.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Keys are written in alphabetical order with no whitespace, and issued_at and v are bare numbers.
// Changing any of this changes the signed bytes.
std::string canonical_payload(std::string_view tenant_id, std::string_view method,
                              std::string_view path, std::string_view body_digest,
                              std::int64_t issued_at, std::string_view nonce) {
  std::string out;
  out.reserve(200 + path.size() + tenant_id.size());
  out += R"({"body_sha256":")";
  out += escape(body_digest);
  out += R"(","issued_at":)";
  out += std::to_string(issued_at);
  out += R"(,"method":")";
  out += escape(method);
  out += R"(","nonce":")";
  out += escape(nonce);
  out += R"(","path":")";
  out += escape(path);
  out += R"(","tenant_id":")";
  out += escape(tenant_id);
  out += R"(","v":1})";
  return out;
}

namespace {

// The top three bits hold the major type, the low five the length or a marker for how many
// big-endian length bytes follow. A 10-byte text (major 3) gets 6A; a 300-byte string (major 2)
// gets 59 01 2C.
void encode_head(std::string& out, std::uint8_t major, std::size_t n) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<char>(m | n));
  } else if (n < 256) {
    out.push_back(static_cast<char>(m | 24));
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(m | 25));
    out.push_back(static_cast<char>(n >> 8 & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    // Never reached by a real request; still a well-formed CBOR length rather than a cut one.
    out.push_back(static_cast<char>(m | 26));
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>(n >> shift & 0xFF));
  }
}

}  // namespace

void encode_bstr(std::string& out, std::string_view bytes) {
  encode_head(out, 2, bytes.size());
  out += bytes;
}

void encode_text(std::string& out, std::string_view text) {
  encode_head(out, 3, text.size());
  out += text;
}

std::string sig_structure(std::string_view protected_header_bstr, std::string_view payload) {
  std::string out;
  out.reserve(20 + payload.size());
  encode_text(out, "Signature1");
  // Appended raw because the constant already carries its own byte-string head; encoding it again
  // would wrap it twice.
  out += protected_header_bstr;
  encode_bstr(out, "");
  encode_bstr(out, payload);
  return out;
}

std::string cose_sign1(std::string_view payload, const SigningKey& key) {
  const std::string tbs = sig_structure(kProtectedHeaderBstr, payload);
  const std::string sig = key.sign(tbs);
  std::string out;
  out.reserve(payload.size() + 80);
  // 0x84 opens an array of four: protected header, empty unprotected map (0xA0), payload and
  // signature. The protected header must be the same bytes that were signed above.
  out.push_back('\x84');
  out += kProtectedHeaderBstr;
  out.push_back('\xA0');
  encode_bstr(out, payload);
  encode_bstr(out, sig);
  return out;
}

std::string sign_tenant_service_envelope(std::string_view tenant_id, std::string_view method,
                                         std::string_view path, std::string_view body,
                                         const SigningKey& key, std::string_view nonce,
                                         std::int64_t issued_at) {
  const std::string digest = common::sha256_hex(body);
  // The payload and the envelope below must be given identical field values, though their key
  // order differs. The COSE bytes are base64url-encoded once for the JSON and again with the whole
  // envelope.
  const std::string payload = canonical_payload(tenant_id, method, path, digest, issued_at, nonce);
  const std::string cose = cose_sign1(payload, key);
  std::string env;
  env.reserve(payload.size() + cose.size() * 4 / 3 + 120);
  env += R"({"envelope":{"v":1,"tenant_id":")";
  env += escape(tenant_id);
  env += R"(","method":")";
  env += escape(method);
  env += R"(","path":")";
  env += escape(path);
  env += R"(","body_sha256":")";
  env += escape(digest);
  env += R"(","issued_at":)";
  env += std::to_string(issued_at);
  env += R"(,"nonce":")";
  env += escape(nonce);
  env += R"("},"proof":{"type":"tenant_service","tenant_service_cose":")";
  env += common::base64url_encode(cose);
  env += R"("}})";
  return std::string(kEnvelopeHeaderPrefix) + common::base64url_encode(env);
}

}  // namespace sdk
