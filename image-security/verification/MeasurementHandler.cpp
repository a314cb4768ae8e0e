// Measured boot of loaded images: the platform's measurement component records each image (and,
// first, the partition table of the disk an image comes from). Nothing here ever refuses a load.
#include "Guid/GlobalVariable.h"
#include "Guid/HashAlgorithm.h"
#include "Guid/ImageAuthentication.h"
#include "Protocol/Tcg.h"
#include "Protocol/BlockIo.h"
#include "Protocol/ImageMeasurement.h"
#include "kit/DevicePath.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pcd.h"
#include "kit/Pool.h"
#include "image-security/verification/Verification.h"

namespace ImageSecurityDxe {

namespace {

// Records images, and the partition table of the disk they come from, through a measurement
// protocol that is looked up on first use and cached here. ImageMeasurementHandler reads the
// headers for the image type and load address, then splits by origin: images from a firmware
// volume are recorded only when they are applications, others after an optional partition table
// pass. The helpers use the cached pointer without testing it, so they may run only once the
// handler has found the protocol.
IMAGE_MEASUREMENT_PROTOCOL *mImageMeasurement = NULL;

// The return value tells MeasureGptOfPath whether to stop its walk. What MeasureGpt receives
// depends on the TCG protocol: the disk's device path when it is present, the bare handle when it
// is not.
BOOLEAN MeasureDisk(EFI_HANDLE Disk) {
  VOID *Tcg = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiTcgProtocolGuid, NULL, &Tcg))) {
    const EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
    VOID *DiskPath = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Disk, &DevicePathGuid, &DiskPath))) {
      return FALSE;
    }
    return !EFI_ERROR(mImageMeasurement->MeasureGpt(DiskPath));
  }
  return !EFI_ERROR(mImageMeasurement->MeasureGpt(Disk));
}

// Tries each hard-drive node of the path in turn: the path cut before the partition names the
// disk whose partition table is measured.
VOID MeasureGptOfPath(const EFI_DEVICE_PATH_PROTOCOL *File) {
  // The walk overwrites nodes in place, so it works on its own copy and leaves the caller's path
  // intact.
  EFI_DEVICE_PATH_PROTOCOL *Walk = DuplicateDevicePath(File);
  if (Walk == NULL) {
    return;
  }
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Walk; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_HARDDRIVE_DP) {
      continue;
    }
    // Only the type bytes change. The node keeps its length, so NextDevicePathNode still steps
    // correctly once they are restored.
    Node->Type = END_DEVICE_PATH_TYPE;
    Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Walk;
    EFI_HANDLE Disk = NULL;
    if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Disk)) && MeasureDisk(Disk)) {
      break;
    }
    Node->Type = MEDIA_DEVICE_PATH;
    Node->SubType = MEDIA_HARDDRIVE_DP;
  }
  FreePool(Walk);
}

}  // namespace

EFI_STATUS EFIAPI ImageMeasurementHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                                          VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  (void)AuthenticationStatus;
  (void)BootPolicy;
  // A failed lookup is not cached, so the next image tries again.
  if (mImageMeasurement == NULL) {
    const EFI_GUID Guid = IMAGE_MEASUREMENT_PROTOCOL_GUID;
    VOID *Interface = NULL;
    if (EFI_ERROR(gBS->LocateProtocol(&Guid, NULL, &Interface)) || Interface == NULL) {
      return EFI_SUCCESS;
    }
    mImageMeasurement = static_cast<IMAGE_MEASUREMENT_PROTOCOL *>(Interface);
  }

  PE_IMAGE_INFO Info;
  ZeroMem(&Info, sizeof(Info));
  Info.Handle = FileBuffer;
  Info.ImageRead = ImageReadPlain;
  SetPlainReadBound(FileSize);
  // The result is ignored: on failure the fields not yet filled in stay zero, and the image is
  // still measured with them. A null FileBuffer fails the first read, which leaves ImageType 0 and
  // so skips the application branch below.
  GetPeImageInfo(&Info);

  if (File != NULL && GetImageOrigin(File) == IMAGE_ORIGIN_FIRMWARE_VOLUME) {
    if (Info.ImageType == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
      mImageMeasurement->MeasurePeImage(0, FileBuffer, FileSize, Info.ImageAddress,
                                        EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, 0, NULL);
    }
    return EFI_SUCCESS;
  }

  EFI_DEVICE_PATH_PROTOCOL *FilePath = File == NULL ? NULL : DuplicateDevicePath(File);
  if (FileBuffer == NULL) {
    FreePool(FilePath);
    return EFI_SUCCESS;
  }
  if (FilePath != NULL && PcdGetBool(PCD_GPT_MEASUREMENT_ENABLED)) {
    MeasureGptOfPath(FilePath);
  }
  mImageMeasurement->MeasurePeImage(0, FileBuffer, FileSize, Info.ImageAddress, Info.ImageType, 0, FilePath);
  FreePool(FilePath);
  return EFI_SUCCESS;
}

VOID ResetMeasurementState() { mImageMeasurement = NULL; }

}  // namespace ImageSecurityDxe
