// Edits of real Authenticode signatures for the tests that must see a forgery refused: each takes
// the PKCS#7 DER of one image certificate and returns a changed copy (empty when the input does
// not parse). Keys and certificates come from the build-time test PKI.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace isvtest {

// Decoded and encoded again, unchanged otherwise (the control for the edits below).
std::vector<uint8_t> ReencodeSignedData(const std::vector<uint8_t> &signedData);
// One bit of the SignerInfo's signature value flipped.
std::vector<uint8_t> FlipSignatureBit(const std::vector<uint8_t> &signedData);
// One bit of the messageDigest signed attribute flipped.
std::vector<uint8_t> FlipMessageDigestBit(const std::vector<uint8_t> &signedData);
// `to` with the unsigned attributes (its timestamp) of `from` in place of its own.
std::vector<uint8_t> MoveTimestamp(const std::vector<uint8_t> &from, const std::vector<uint8_t> &to);
// Adds an RFC 3161 timestamp token (id-aa-timeStampToken) stamping this signature at genTime
// (seconds since 1970), signed by pki/<signer>.key with pki/<signer>.pem and the certificates of
// pki/<chain>.pem carried; no check of the signer's purpose is made here.
std::vector<uint8_t> AddTimestamp(const std::vector<uint8_t> &signedData, const std::string &signer,
                                  const std::string &chain, int64_t genTime);
// Every occurrence of `from` replaced by `to` (same length); empty when there is none.
std::vector<uint8_t> ReplaceBytes(std::vector<uint8_t> bytes, const std::string &from, const std::string &to);
// An image with its certificate table replaced by one PKCS#7 certificate holding signedData.
std::vector<uint8_t> WithSignature(const std::vector<uint8_t> &image, const std::vector<uint8_t> &signedData);
// The PKCS#7 DER of an image's first certificate.
std::vector<uint8_t> FirstSignature(const std::vector<uint8_t> &image);

}  // namespace isvtest
