/*
 * Reads and writes device path nodes as plain bytes and builds new paths in pool memory.
 * Whole-path work rests on one bounded walk, ValidatedSize, which checks a node's length before
 * stepping over it. Duplicating and appending use the size it returns, so an invalid path yields
 * null and not a partial copy. The single-node accessors check nothing, and their callers must
 * know that the header bytes are readable.
 */
#include "kit/DevicePath.h"

#include "kit/Memory.h"
#include "kit/Pool.h"

KIT_NAMESPACE_BEGIN

namespace {

const UINTN kNodeHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

const UINT8 *Bytes(const VOID *Node) { return static_cast<const UINT8 *>(Node); }

// Size of the path including its end node when it is valid within MaxSize, else 0. EndOffset, when
// given, receives where the end node starts.
UINTN ValidatedSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize, UINTN *EndOffset = nullptr) {
  if (MaxSize == 0) {
    MaxSize = MAX_DEVICE_PATH_SIZE;
  }
  // Offset never passes MaxSize, because each length is checked against what remains, so MaxSize -
  // Offset cannot wrap.
  UINTN Offset = 0;
  for (;;) {
    // The header itself must lie inside the bound before any field of it is read.
    if (MaxSize - Offset < kNodeHeaderSize) {
      return 0;
    }
    const UINT8 *Node = Bytes(DevicePath) + Offset;
    UINTN Length = DevicePathNodeLength(Node);
    // A zero length would loop forever, and one to three would end inside the node's own header.
    if (Length < kNodeHeaderSize || Length > MaxSize - Offset) {
      return 0;
    }
    // An end-of-instance node does not stop the walk, so a path with several instances is measured
    // as one.
    if (IsDevicePathEnd(Node)) {
      if (EndOffset != nullptr) {
        *EndOffset = Offset;
      }
      return Offset + Length;
    }
    Offset += Length;
  }
}

}  // namespace

UINT8 DevicePathType(const VOID *Node) { return Bytes(Node)[0]; }

UINT8 DevicePathSubType(const VOID *Node) { return Bytes(Node)[1]; }

// The length is put together from two bytes, low byte first, so the node may lie at any address:
// 04 01 gives 0x0104, or 260.
UINTN DevicePathNodeLength(const VOID *Node) { return (UINTN)Bytes(Node)[2] | ((UINTN)Bytes(Node)[3] << 8); }

// Bits above the sixteenth are dropped: 0x10004 would be stored as 4.
VOID SetDevicePathNodeLength(VOID *Node, UINTN Length) {
  auto *P = static_cast<UINT8 *>(Node);
  P[2] = (UINT8)(Length & 0xFF);
  P[3] = (UINT8)((Length >> 8) & 0xFF);
}

VOID SetDevicePathEndNode(VOID *Node) {
  auto *P = static_cast<UINT8 *>(Node);
  P[0] = END_DEVICE_PATH_TYPE;
  P[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(Node, kNodeHeaderSize);
}

// Steps by the stored length without checking it; a length of zero returns the same node, so
// validate a path before looping over it.
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Bytes(Node)) + DevicePathNodeLength(Node));
}

BOOLEAN IsDevicePathEndType(const VOID *Node) { return DevicePathType(Node) == END_DEVICE_PATH_TYPE ? TRUE : FALSE; }

BOOLEAN IsDevicePathEnd(const VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE ? TRUE : FALSE;
}

BOOLEAN IsDevicePathEndInstance(const VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE ? TRUE : FALSE;
}

BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  if (DevicePath == nullptr) {
    return FALSE;
  }
  return ValidatedSize(DevicePath, MaxSize) != 0 ? TRUE : FALSE;
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) {
    return 0;
  }
  return ValidatedSize(DevicePath, 0);
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, DevicePath));
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr && Second == nullptr) {
    auto *End = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocatePool(kNodeHeaderSize));
    if (End != nullptr) {
      SetDevicePathEndNode(End);
    }
    return End;
  }
  if (First == nullptr) {
    return DuplicateDevicePath(Second);
  }
  if (Second == nullptr) {
    return DuplicateDevicePath(First);
  }
  // First's end node is dropped; Second's end node ends the result.
  UINTN FirstBody = 0;
  // FirstBody is where First's end node starts: a 12-byte node and its 4-byte end give FirstSize
  // 16 and FirstBody 12, and Second is copied in at 12.
  UINTN FirstSize = ValidatedSize(First, 0, &FirstBody);
  UINTN SecondSize = GetDevicePathSize(Second);
  if (FirstSize == 0 || SecondSize == 0) {
    return nullptr;
  }
  auto *Result = static_cast<UINT8 *>(AllocatePool(FirstBody + SecondSize));
  if (Result == nullptr) {
    return nullptr;
  }
  CopyMem(Result, First, FirstBody);
  CopyMem(Result + FirstBody, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) {
    return AppendDevicePath(DevicePath, nullptr);
  }
  UINTN NodeLength = DevicePathNodeLength(Node);
  if (NodeLength < kNodeHeaderSize) {
    return nullptr;
  }
  auto *Single = static_cast<UINT8 *>(AllocatePool(NodeLength + kNodeHeaderSize));
  if (Single == nullptr) {
    return nullptr;
  }
  CopyMem(Single, Node, NodeLength);
  // The added end node makes the single node a path of its own, which the whole-path functions
  // need to measure it.
  SetDevicePathEndNode(Single + NodeLength);
  auto *SinglePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Single);
  // Both branches return a separate allocation or null, so the temporary is freed whatever the
  // outcome.
  EFI_DEVICE_PATH_PROTOCOL *Result =
      DevicePath == nullptr ? DuplicateDevicePath(SinglePath) : AppendDevicePath(DevicePath, SinglePath);
  FreePool(Single);
  return Result;
}

KIT_NAMESPACE_END
