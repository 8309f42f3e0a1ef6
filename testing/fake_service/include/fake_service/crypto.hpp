#pragma once
// The two pieces of cryptography the service needs: the content hash clients send with every
// upload, and unguessable tokens (sync tokens, upload tokens, space ids).

#include <cstddef>
#include <string>
#include <string_view>

namespace fake_service::crypto {

// Lower-case hexadecimal SHA-256 of the bytes, the hash the clients compute for their content.
// Raises platform::FatalError when the crypto library has no SHA-256 (a broken installation).
std::string sha256_hex(std::string_view bytes);

// `prefix` followed by `random_bytes` bytes from the system's CSPRNG in hexadecimal.
std::string random_token(std::string_view prefix, std::size_t random_bytes);

// Compares without an early exit, so response times don't tell how much of a token was right.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace fake_service::crypto
