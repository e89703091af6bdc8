#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sdk {

// An Ed25519 signing key made from a 32-byte RFC 8032 seed. Immutable and safe to share.
// Signing goes through libsodium rather than OpenSSL: every backend request carries a fresh
// signature, and libsodium signs in well under half of OpenSSL 3's time on the same machine.
class SigningKey {
 public:
  // Nothing when the seed is not 32 bytes or the crypto library refuses it.
  static std::shared_ptr<const SigningKey> from_seed(std::string_view seed32);

  // The 64-byte Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;
  // The 32-byte public key.
  std::string public_key() const;

  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

 private:
  SigningKey() = default;
  // The seed followed by the public key, as libsodium keeps a secret key.
  std::array<unsigned char, 64> secret_{};
};

inline constexpr std::string_view kEnvelopeHeaderPrefix = "Larch-Envelope_v1 ";
// The protected header of every COSE_Sign1 we write: a byte string holding {1: -8} (EdDSA).
inline constexpr std::string_view kProtectedHeaderBstr = "\x43\xA1\x01\x27";

// Escapes text for a JSON string: quote, backslash and Cc control characters (U+0000-U+001F,
// U+007F-U+009F) as \u00xx; everything else, slash and non-ASCII included, unchanged.
std::string escape(std::string_view text);

std::string canonical_payload(std::string_view tenant_id, std::string_view method,
                              std::string_view path, std::string_view body_digest,
                              std::int64_t issued_at, std::string_view nonce);

// CBOR byte-string and text-string headers (lengths below 65,536) followed by the bytes.
void encode_bstr(std::string& out, std::string_view bytes);
void encode_text(std::string& out, std::string_view text);

// The to-be-signed bytes: the four Sig_structure items without the array header in front.
std::string sig_structure(std::string_view protected_header_bstr, std::string_view payload);

// Untagged COSE_Sign1 with the payload embedded.
std::string cose_sign1(std::string_view payload, const SigningKey& key);

// The Authorization header value for one request.
std::string sign_tenant_service_envelope(std::string_view tenant_id, std::string_view method,
                                         std::string_view path, std::string_view body,
                                         const SigningKey& key, std::string_view nonce,
                                         std::int64_t issued_at);

}  // namespace sdk
