// Platform image measurement component: records loaded images (and disks' partition tables) in
// the TPM. A table of functions without an interface pointer; slot 1 is never called.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

struct EFI_DEVICE_PATH_PROTOCOL;


// Reserved0 and Reserved1 are passed as 0. ImageType is the PE Subsystem value.
typedef EFI_STATUS(EFIAPI *IMAGE_MEASUREMENT_MEASURE_PE_IMAGE)(UINTN Reserved0, const VOID *ImageBuffer,
                                                               UINTN ImageSize, UINT64 ImageAddress,
                                                               UINT16 ImageType, UINTN Reserved1,
                                                               const EFI_DEVICE_PATH_PROTOCOL *FilePath);
typedef EFI_STATUS(EFIAPI *IMAGE_MEASUREMENT_RESERVED)();
// Disk names the disk: its EFI_DEVICE_PATH_PROTOCOL instance when EFI_TCG_PROTOCOL is present,
// otherwise its EFI_HANDLE.
typedef EFI_STATUS(EFIAPI *IMAGE_MEASUREMENT_MEASURE_GPT)(VOID *Disk);

struct IMAGE_MEASUREMENT_PROTOCOL {
  IMAGE_MEASUREMENT_MEASURE_PE_IMAGE MeasurePeImage;
  IMAGE_MEASUREMENT_RESERVED Reserved;
  IMAGE_MEASUREMENT_MEASURE_GPT MeasureGpt;
};
static_assert(sizeof(IMAGE_MEASUREMENT_PROTOCOL) == 24);
static_assert(__builtin_offsetof(IMAGE_MEASUREMENT_PROTOCOL, MeasurePeImage) == 0);
static_assert(__builtin_offsetof(IMAGE_MEASUREMENT_PROTOCOL, MeasureGpt) == 16);
