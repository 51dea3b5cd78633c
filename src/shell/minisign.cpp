/*
 * Decodes minisign keys and signatures and checks them with libsodium. parse_public_key yields the
 * key id and key bytes that verify needs. verify unwraps the signature text, compares key ids,
 * then checks two signatures: one over the message and one over the first signature plus its
 * trusted comment. A failed step returns an error at once, so success means that both held.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/text_forms.h"
#include "common/text_lines.h"

namespace minisign {

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Dropping blank lines keeps a trailing newline from upsetting the four-line count in verify.
  // The results are views, so the text must outlive them.
  for (std::string_view line : common::split_lines(text))
    if (!common::trim_ascii_space(line).empty()) out.push_back(common::trim_ascii_space(line));
  return out;
}

// sodium_init returns 1 when it has already run, so repeated calls pass and only a negative value
// is a failure.
bool ensure_sodium() { return sodium_init() >= 0; }

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  text = common::trim_ascii_space(text);
  // Four characters give three bytes, and the extra 3 cover the rounding: 10 characters reserve 9
  // bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  if (!ensure_sodium() ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("invalid base64 text");
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<PublicKey> parse_public_key(std::string_view encoded) {
  auto text = base64_decode(encoded);
  if (!text) return fail("the updater public key is not valid base64");
  auto key_lines = lines(*text);
  if (key_lines.empty()) return fail("the updater public key is empty");
  auto blob = base64_decode(key_lines.back());
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!blob || blob->size() != 42 || (*blob)[0] != 'E' || (*blob)[1] != 'd')
    return fail("the updater public key is not a minisign Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), blob->data() + 2, 8);
  std::memcpy(key.key.data(), blob->data() + 10, 32);
  return key;
}

Status verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (!ensure_sodium()) return fail("the signature library could not start");
  std::string decoded;
  std::string_view text = signature;
  // Base64 of the whole text is a single line, while the plain form has four; trimming first keeps
  // a final newline from deciding this.
  if (common::trim_ascii_space(signature).find('\n') == std::string_view::npos) {
    auto d = base64_decode(signature);
    if (!d) return fail("the signature is not valid base64");
    // decoded is declared outside this block because text and the line views keep pointing into
    // it.
    decoded = std::move(*d);
    text = decoded;
  }
  auto sig_lines = lines(text);
  if (sig_lines.size() != 4 || !sig_lines[0].starts_with("untrusted comment:") ||
      !sig_lines[2].starts_with("trusted comment: "))
    return fail("the signature is not in minisign form");
  auto blob = base64_decode(sig_lines[1]);
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
  if (!blob || blob->size() != 74) return fail("the signature is not in minisign form");
  bool prehashed = (*blob)[0] == 'E' && (*blob)[1] == 'D';
  if (!prehashed && !((*blob)[0] == 'E' && (*blob)[1] == 'd')) return fail("unsupported signature algorithm");
  if (std::memcmp(blob->data() + 2, key.key_id.data(), 8) != 0)
    return fail("the signature was made with another key than the updater's public key");
  const auto* sig = reinterpret_cast<const unsigned char*>(blob->data() + 10);

  unsigned char digest[crypto_generichash_BYTES_MAX];
  const unsigned char* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
  size_t signed_len = message.size();
  if (prehashed) {
    crypto_generichash(digest, sizeof digest, signed_bytes, signed_len, nullptr, 0);
    signed_bytes = digest;
    signed_len = sizeof digest;
  }
  if (crypto_sign_verify_detached(sig, signed_bytes, signed_len, key.key.data()) != 0)
    return fail("the signature does not verify with the updater's public key");

  std::string_view trusted = sig_lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(sig_lines[3]);
  if (!global || global->size() != 64) return fail("the signature's trusted comment is not signed");
  // The comment follows the 64 signature bytes without its prefix, so a comment moved over from
  // another signature fails. The comment "v1" gives 66 bytes to check.
  std::string global_message(blob->data() + 10, 64);
  global_message += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0)
    return fail("the signature's trusted comment does not verify");
  return {};
}

}  // namespace minisign
