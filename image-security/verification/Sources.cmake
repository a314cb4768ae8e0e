# The verification half of ImageSecurityDxe: Secure Boot verification, image inspection and
# Authenticode hashing, signature database search, image measurement.
set(IMAGE_SECURITY_VERIFICATION_SOURCES
  verification/AuthenticodeHash.cpp
  verification/MeasurementHandler.cpp
  verification/PeImageInfo.cpp
  verification/SecureBootHandler.cpp
  verification/SignatureDatabase.cpp
)
