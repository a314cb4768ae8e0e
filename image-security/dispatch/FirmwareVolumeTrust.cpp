// Which firmware volumes hold platform firmware. The earlier boot phase marks trusted regions of
// the flash in a GUID HOB; from the driver's start until ready to boot, each volume that appears
// is judged once: trusted when its device path lies in a trusted region, or when it was extracted
// from a trusted volume.
#include "image-security/dispatch/Dispatch.h"
#include "Guid/EventGroup.h"
#include "Guid/FirmwareRegion.h"
#include "Pi/FirmwareVolume.h"
#include "Pi/Hob.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/FirmwareVolumeBlock.h"
#include "kit/ConfigTable.h"
#include "kit/DevicePath.h"
#include "kit/Hob.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Notify.h"
#include "kit/Pool.h"

namespace ImageSecurityDxe {

namespace {
constexpr UINTN TrustedFvGrowth = 10;
// Deeper parent chains than this exist only with inconsistent HOBs or parent handles.
constexpr UINTN MaxJudgingDepth = 32;

constexpr EFI_GUID FirmwareRegionTableGuid = FIRMWARE_REGION_TABLE_GUID;
constexpr EFI_GUID FirmwareVolume2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
constexpr EFI_GUID FirmwareVolumeBlockGuid = EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID;
constexpr EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID ReadyToBootGuid = EFI_EVENT_GROUP_READY_TO_BOOT;

// Region table: RecordCount descriptors of mDescriptorSize bytes, back to back.
UINT8 *mRegionTable = nullptr;
UINT32 mDescriptorSize = 0;
UINTN mRecordCount = 0;

EFI_HANDLE *mTrustedFvList = nullptr;
UINTN mTrustedFvCount = 0;
UINTN mTrustedFvCapacity = 0;

BOOLEAN mTrackingStarted = FALSE;
EFI_EVENT mReadyToBootEvent = nullptr;
EFI_EVENT mFvNotifyEvent = nullptr;
VOID *mFvRegistration = nullptr;

// Volumes whose judgement is under way, innermost last: a parent chain that comes back to one of
// them is not trusted.
EFI_HANDLE mJudging[MaxJudgingDepth] = {};
UINTN mJudgingDepth = 0;

// The limits under which every record lies wholly inside the HOB.
BOOLEAN IsRegionHobWellFormed(const FIRMWARE_REGION_HOB *Hob) {
  return Hob->Header.HobLength >= sizeof(FIRMWARE_REGION_HOB) &&
         Hob->DescriptorSize >= sizeof(FIRMWARE_REGION_DESCRIPTOR) && Hob->RecordStride != 0 &&
         (UINT64)Hob->RecordStride >= (UINT64)Hob->DescriptorSize + FIRMWARE_REGION_RECORD_PREFIX_SIZE;
}

const FIRMWARE_REGION_DESCRIPTOR *Descriptor(UINTN Index) {
  return reinterpret_cast<const FIRMWARE_REGION_DESCRIPTOR *>(mRegionTable + Index * mDescriptorSize);
}

const FIRMWARE_REGION_DESCRIPTOR *RegionOfNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINT8 Type = DevicePathType(Node);
  UINT8 SubType = DevicePathSubType(Node);
  UINTN Length = DevicePathNodeLength(Node);
  if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_PIWG_FW_VOL_DP && Length >= sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
    const EFI_GUID *Name = &reinterpret_cast<const MEDIA_FW_VOL_DEVICE_PATH *>(Node)->FvName;
    for (UINTN Index = 0; Index < mRecordCount; Index++) {
      if (CompareGuid(&Descriptor(Index)->RegionName, Name)) {
        return Descriptor(Index);
      }
    }
  } else if (Type == HARDWARE_DEVICE_PATH && SubType == HW_MEMMAP_DP && Length >= sizeof(MEMMAP_DEVICE_PATH)) {
    UINT64 Address = reinterpret_cast<const MEMMAP_DEVICE_PATH *>(Node)->StartingAddress;
    for (UINTN Index = 0; Index < mRecordCount; Index++) {
      const FIRMWARE_REGION_DESCRIPTOR *Region = Descriptor(Index);
      // The region's last address plus one still counts as inside.
      if (Address >= Region->BaseAddress && Address - Region->BaseAddress <= Region->RegionSize) {
        return Region;
      }
    }
  }
  return nullptr;
}

BOOLEAN AppendTrustedFv(EFI_HANDLE FvHandle) {
  if (mTrustedFvCount == mTrustedFvCapacity) {
    UINTN NewCapacity = mTrustedFvCapacity + TrustedFvGrowth;
    auto *NewList = static_cast<EFI_HANDLE *>(AllocatePool(NewCapacity * sizeof(EFI_HANDLE)));
    if (NewList == nullptr) {
      return FALSE;
    }
    for (UINTN Index = 0; Index < mTrustedFvCount; Index++) {
      NewList[Index] = mTrustedFvList[Index];
    }
    FreePool(mTrustedFvList);
    mTrustedFvList = NewList;
    mTrustedFvCapacity = NewCapacity;
  }
  mTrustedFvList[mTrustedFvCount++] = FvHandle;
  return TRUE;
}

const EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &DevicePathGuid, &Interface))) {
    return nullptr;
  }
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}

// The last node before the first end node (of either kind); NULL for a path that starts with one.
const EFI_DEVICE_PATH_PROTOCOL *LastNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEndType(Node); Node = NextDevicePathNode(Node)) {
    Last = Node;
  }
  return Last;
}

// Steps 2 to 4 of the judgement: the verdict of the volume's own device path.
enum PATH_VERDICT { PathTrusted, PathUntrusted, PathUndecided };

PATH_VERDICT JudgeDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const FIRMWARE_REGION_DESCRIPTOR *LastRegion = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEndType(Node); Node = NextDevicePathNode(Node)) {
    LastRegion = RegionOfNode(Node);
    if (LastRegion != nullptr && (LastRegion->Attributes & REGION_ATTRIBUTE_TRUSTED) != 0) {
      return PathTrusted;
    }
  }
  return LastRegion != nullptr ? PathUntrusted : PathUndecided;
}

// The volume described by one FV2 or FV3 HOB, read through a copy: HOB bytes come from the
// earlier phase and need not be aligned for these layouts.
struct EXTRACTION_RECORD {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  BOOLEAN ExtractedFv;
  EFI_GUID FvName;
};

BOOLEAN ReadExtractionHob(UINT16 Type, const VOID *Hob, EXTRACTION_RECORD *Record) {
  EFI_HOB_GENERIC_HEADER Header;
  CopyMem(&Header, Hob, sizeof(Header));
  if (Type == EFI_HOB_TYPE_FV3) {
    EFI_HOB_FIRMWARE_VOLUME3 Fv3;
    if (Header.HobLength < sizeof(Fv3)) {
      return FALSE;
    }
    CopyMem(&Fv3, Hob, sizeof(Fv3));
    *Record = {Fv3.BaseAddress, Fv3.Length, Fv3.ExtractedFv, Fv3.FvName};
    return TRUE;
  }
  EFI_HOB_FIRMWARE_VOLUME2 Fv2;
  if (Header.HobLength < sizeof(Fv2)) {
    return FALSE;
  }
  CopyMem(&Fv2, Hob, sizeof(Fv2));
  // FV2 HOBs carry no extraction flag: every one that matches counts.
  *Record = {Fv2.BaseAddress, Fv2.Length, TRUE, Fv2.FvName};
  return TRUE;
}

// The parent named by the first HOB of Type that describes the volume at Address, judged; FALSE
// and *Decided FALSE when no such HOB names a known volume.
BOOLEAN JudgeByExtractionHob(UINT16 Type, EFI_PHYSICAL_ADDRESS Address, UINT64 Length, BOOLEAN *Decided) {
  *Decided = FALSE;
  for (auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(GetFirstHob(Type)); Hob != nullptr;
       Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(GetNextHob(Type, GetNextHobNode(Hob)))) {
    EXTRACTION_RECORD Record;
    if (!ReadExtractionHob(Type, Hob, &Record) || Record.BaseAddress != Address || Record.Length != Length ||
        !Record.ExtractedFv) {
      continue;
    }
    EFI_HANDLE Parent = FindFvHandleByName(&Record.FvName);
    if (Parent != nullptr) {
      *Decided = TRUE;
      return IsTrustedFirmwareVolume(Parent);
    }
  }
  return FALSE;
}

BOOLEAN JudgeFirmwareVolume(EFI_HANDLE FvHandle) {
  const EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(FvHandle);
  // A path that does not reach its end within bounds is never trusted.
  if (Path == nullptr || !IsDevicePathValid(Path, 0)) {
    return FALSE;
  }
  PATH_VERDICT Verdict = JudgeDevicePath(Path);
  if (Verdict != PathUndecided) {
    return Verdict == PathTrusted;
  }

  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *Fvb = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(FvHandle, &FirmwareVolumeBlockGuid, reinterpret_cast<VOID **>(&Fvb)))) {
    return FALSE;
  }
  if (Fvb->ParentHandle != nullptr) {
    return IsTrustedFirmwareVolume(Fvb->ParentHandle);
  }
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(Fvb->GetPhysicalAddress(Fvb, &Address))) {
    return FALSE;
  }
  UINT64 FvLength = 0;
  CopyMem(&FvLength, reinterpret_cast<const UINT8 *>(Address) + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength),
          sizeof(FvLength));

  BOOLEAN Decided;
  BOOLEAN Trusted = JudgeByExtractionHob(EFI_HOB_TYPE_FV3, Address, FvLength, &Decided);
  if (Decided) {
    return Trusted;
  }
  Trusted = JudgeByExtractionHob(EFI_HOB_TYPE_FV2, Address, FvLength, &Decided);
  return Decided && Trusted;
}

BOOLEAN IsBeingJudged(EFI_HANDLE FvHandle) {
  for (UINTN Index = 0; Index < mJudgingDepth; Index++) {
    if (mJudging[Index] == FvHandle) {
      return TRUE;
    }
  }
  return FALSE;
}
}  // namespace

VOID FirmwareRegionTableSetup() {
  const FIRMWARE_REGION_HOB *Source = nullptr;
  BOOLEAN FromHob = FALSE;
  VOID *Table = nullptr;
  if (!EFI_ERROR(EfiGetSystemConfigurationTable(&FirmwareRegionTableGuid, &Table)) && Table != nullptr) {
    Source = static_cast<const FIRMWARE_REGION_HOB *>(Table);
  } else {
    Source = static_cast<const FIRMWARE_REGION_HOB *>(GetFirstGuidHob(&FirmwareRegionTableGuid));
    FromHob = TRUE;
  }
  if (Source == nullptr || !IsRegionHobWellFormed(Source)) {
    return;
  }

  UINTN RecordCount = (Source->Header.HobLength - sizeof(FIRMWARE_REGION_HOB)) / Source->RecordStride;
  UINTN TableSize = RecordCount * Source->DescriptorSize;
  // An empty table is allocated with one byte so that "present" and "absent" stay distinct.
  auto *Region = static_cast<UINT8 *>(AllocatePool(TableSize != 0 ? TableSize : 1));
  if (Region == nullptr) {
    return;
  }
  auto *Records = reinterpret_cast<const UINT8 *>(Source) + sizeof(FIRMWARE_REGION_HOB);
  for (UINTN Index = 0; Index < RecordCount; Index++) {
    CopyMem(Region + Index * Source->DescriptorSize,
            Records + Index * Source->RecordStride + FIRMWARE_REGION_RECORD_PREFIX_SIZE, Source->DescriptorSize);
  }
  mRegionTable = Region;
  mDescriptorSize = Source->DescriptorSize;
  mRecordCount = RecordCount;

  if (FromHob) {
    // Later consumers look for the regions among the configuration tables.
    VOID *Copy = AllocateRuntimeCopyPool(Source->Header.HobLength, Source);
    if (Copy != nullptr && EFI_ERROR(gBS->InstallConfigurationTable(&FirmwareRegionTableGuid, Copy))) {
      FreePool(Copy);
    }
  }
}

const VOID *FirstRegionDescriptor(UINT32 *DescriptorSize, UINTN *RecordCount) {
  *DescriptorSize = mDescriptorSize;
  *RecordCount = mRecordCount;
  return mRecordCount != 0 ? mRegionTable : nullptr;
}

const VOID *NextRegionDescriptor(const VOID *Current) {
  if (Current == nullptr || mRegionTable == nullptr) {
    return nullptr;
  }
  auto *Byte = static_cast<const UINT8 *>(Current);
  UINTN TableSize = mRecordCount * mDescriptorSize;
  if (Byte < mRegionTable || Byte >= mRegionTable + TableSize) {
    return nullptr;
  }
  UINTN Index = (UINTN)(Byte - mRegionTable) / mDescriptorSize;
  return Index + 1 < mRecordCount ? Descriptor(Index + 1) : nullptr;
}

VOID FirmwareVolumeTrackingSetup() {
  if (mTrackingStarted) {
    return;
  }
  mTrackingStarted = TRUE;
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &ReadyToBootGuid, &mReadyToBootEvent);
  mFvNotifyEvent =
      EfiCreateProtocolNotifyEvent(&FirmwareVolume2Guid, TPL_CALLBACK, OnFirmwareVolumeInstalled, nullptr, &mFvRegistration);
}

VOID EFIAPI OnFirmwareVolumeInstalled(EFI_EVENT, VOID *) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, &FirmwareVolume2Guid, mFvRegistration, &Size, &Handle))) {
      return;
    }
    // A volume that cannot be recorded is not trusted; volumes extracted from it still are
    // judged through it.
    if (IsTrustedFirmwareVolume(Handle)) {
      AppendTrustedFv(Handle);
    }
  }
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID *) {
  if (mFvNotifyEvent != nullptr) {
    gBS->CloseEvent(mFvNotifyEvent);
    mFvNotifyEvent = nullptr;
  }
  if (mReadyToBootEvent != nullptr) {
    gBS->CloseEvent(mReadyToBootEvent);
    mReadyToBootEvent = nullptr;
  }
}

BOOLEAN IsTrustedFirmwareVolume(EFI_HANDLE FvHandle) {
  if (IsInTrustedFvList(FvHandle)) {
    return TRUE;
  }
  if (IsBeingJudged(FvHandle) || mJudgingDepth == MaxJudgingDepth) {
    return FALSE;
  }
  mJudging[mJudgingDepth++] = FvHandle;
  BOOLEAN Trusted = JudgeFirmwareVolume(FvHandle);
  mJudgingDepth--;
  return Trusted;
}

EFI_HANDLE FindFvHandleByName(const EFI_GUID *Name) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &FirmwareVolume2Guid, nullptr, &HandleCount, &Handles))) {
    return nullptr;
  }
  EFI_HANDLE Found = nullptr;
  for (UINTN Index = 0; Index < HandleCount && Found == nullptr; Index++) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[Index]);
    if (Path == nullptr || !IsDevicePathValid(Path, 0)) {
      continue;
    }
    const EFI_DEVICE_PATH_PROTOCOL *Last = LastNode(Path);
    if (Last != nullptr && DevicePathType(Last) == MEDIA_DEVICE_PATH && DevicePathSubType(Last) == MEDIA_PIWG_FW_VOL_DP &&
        DevicePathNodeLength(Last) >= sizeof(MEDIA_FW_VOL_DEVICE_PATH) &&
        CompareGuid(&reinterpret_cast<const MEDIA_FW_VOL_DEVICE_PATH *>(Last)->FvName, Name)) {
      Found = Handles[Index];
    }
  }
  FreePool(Handles);
  return Found;
}

BOOLEAN IsInTrustedFvList(EFI_HANDLE FvHandle) {
  for (UINTN Index = 0; Index < mTrustedFvCount; Index++) {
    if (mTrustedFvList[Index] == FvHandle) {
      return TRUE;
    }
  }
  return FALSE;
}

const EFI_HANDLE *TrustedFvHandles(UINTN *Count, UINTN *Capacity) {
  *Count = mTrustedFvCount;
  if (Capacity != nullptr) {
    *Capacity = mTrustedFvCapacity;
  }
  return mTrustedFvList;
}

VOID ResetFirmwareVolumeTrustState() {
  mRegionTable = nullptr;
  mDescriptorSize = 0;
  mRecordCount = 0;
  mTrustedFvList = nullptr;
  mTrustedFvCount = 0;
  mTrustedFvCapacity = 0;
  mTrackingStarted = FALSE;
  mReadyToBootEvent = nullptr;
  mFvNotifyEvent = nullptr;
  mFvRegistration = nullptr;
  mJudgingDepth = 0;
}

}  // namespace ImageSecurityDxe
