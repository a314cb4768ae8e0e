// What the platform's storage bus drivers hand the storage health driver: the AHCI driver's
// device record, its table of command functions and the SMART command block they take, and the
// NVMe driver's controller record with the pass-thru instance it embeds. Only the fields named
// here belong to this system; the rest of each record is the bus driver's own.
#pragma once
#include "IndustryStandard/Ata.h"
#include "Protocol/NvmExpressPassThru.h"
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

struct SMART_INTERFACE_PROTOCOL;

// A SMART command for the AHCI driver. Every byte not named is zero; the callee copies it.
struct ATA_SMART_COMMAND_BLOCK {
  VOID *DataBuffer;   // data commands only
  UINT32 ByteCount;   // data commands only
  UINT8 Features;     // the SMART subcommand
  UINT8 Reserved1;
  UINT16 SectorCount;
  UINT8 SectorNumber;  // LBA bits 7:0
  UINT8 Reserved2;
  UINT8 CylinderLow;  // LBA bits 15:8
  UINT8 Reserved3;
  UINT8 CylinderHigh;  // LBA bits 23:16
  UINT8 Reserved4[2];
  UINT8 Command;
  UINT8 Reserved5[25];
} PACKED;
static_assert(sizeof(ATA_SMART_COMMAND_BLOCK) == 49);
static_assert(__builtin_offsetof(ATA_SMART_COMMAND_BLOCK, ByteCount) == 8);
static_assert(__builtin_offsetof(ATA_SMART_COMMAND_BLOCK, Features) == 12);
static_assert(__builtin_offsetof(ATA_SMART_COMMAND_BLOCK, SectorCount) == 14);
static_assert(__builtin_offsetof(ATA_SMART_COMMAND_BLOCK, SectorNumber) == 16);
static_assert(__builtin_offsetof(ATA_SMART_COMMAND_BLOCK, CylinderLow) == 18);
static_assert(__builtin_offsetof(ATA_SMART_COMMAND_BLOCK, CylinderHigh) == 20);
static_assert(__builtin_offsetof(ATA_SMART_COMMAND_BLOCK, Command) == 23);

// The block the record's name pointer leads to.
struct STORAGE_DEVICE_NAME_BLOCK {
  VOID *Reserved;
  CHAR16 *Name;  // UCS-2, NUL-terminated
} PACKED;
static_assert(sizeof(STORAGE_DEVICE_NAME_BLOCK) == 16);
static_assert(__builtin_offsetof(STORAGE_DEVICE_NAME_BLOCK, Name) == 8);

struct AHCI_COMMAND_FUNCTIONS;

// One ATA device on an AHCI port, owned by the AHCI driver.
struct AHCI_DEVICE_RECORD {
  EFI_HANDLE DeviceHandle;
  UINT8 PortNumber;
  UINT8 Reserved1[15];
  UINT32 SkipSmart;  // non-zero: the device gets no S.M.A.R.T. handling
  UINT8 Reserved2[7];
  UINT16 IdentifyData[ATA_IDENTIFY_WORDS];  // IDENTIFY DEVICE, unaligned
  UINT8 Reserved3[5];
  STORAGE_DEVICE_NAME_BLOCK *NameBlock;
  UINT8 Reserved4[0x118];
  AHCI_RECEIVED_FIS *ReceivedFis;
  AHCI_COMMAND_FUNCTIONS *Commands;
  UINT8 Reserved5[0x20];
  SMART_INTERFACE_PROTOCOL *SmartInterface;  // written by the storage health driver
} PACKED;
static_assert(sizeof(AHCI_DEVICE_RECORD) == 0x380);
static_assert(__builtin_offsetof(AHCI_DEVICE_RECORD, PortNumber) == 0x008);
static_assert(__builtin_offsetof(AHCI_DEVICE_RECORD, SkipSmart) == 0x018);
static_assert(__builtin_offsetof(AHCI_DEVICE_RECORD, IdentifyData) == 0x023);
static_assert(__builtin_offsetof(AHCI_DEVICE_RECORD, NameBlock) == 0x228);
static_assert(__builtin_offsetof(AHCI_DEVICE_RECORD, ReceivedFis) == 0x348);
static_assert(__builtin_offsetof(AHCI_DEVICE_RECORD, Commands) == 0x350);
static_assert(__builtin_offsetof(AHCI_DEVICE_RECORD, SmartInterface) == 0x378);

// Direction of AtaPioDataTransfer.
#define ATA_TRANSFER_READ 0
#define ATA_TRANSFER_WRITE 1

typedef EFI_STATUS(EFIAPI *AHCI_COMMAND_RESERVED)();
// Slot 20: a PIO data-in command into Block->DataBuffer (ByteCount bytes); Reserved is 0.
typedef EFI_STATUS(EFIAPI *AHCI_ATA_PIO_DATA_IN)(AHCI_DEVICE_RECORD *Record, ATA_SMART_COMMAND_BLOCK *Block,
                                                 UINT32 Reserved);
// Slot 21: a PIO data command; Direction ATA_TRANSFER_READ or ATA_TRANSFER_WRITE.
typedef EFI_STATUS(EFIAPI *AHCI_ATA_PIO_DATA_TRANSFER)(AHCI_DEVICE_RECORD *Record, ATA_SMART_COMMAND_BLOCK *Block,
                                                       UINT32 Direction);
// Slot 22: a command without data; the device's register FIS is then in the received-FIS area.
typedef EFI_STATUS(EFIAPI *AHCI_ATA_NON_DATA_COMMAND)(AHCI_DEVICE_RECORD *Record, ATA_SMART_COMMAND_BLOCK *Block);

// The AHCI driver's function table; slots count from 0 and only 20 to 22 are called here.
struct AHCI_COMMAND_FUNCTIONS {
  AHCI_COMMAND_RESERVED Reserved[20];
  AHCI_ATA_PIO_DATA_IN AtaPioDataIn;
  AHCI_ATA_PIO_DATA_TRANSFER AtaPioDataTransfer;
  AHCI_ATA_NON_DATA_COMMAND AtaNonDataCommand;
};
static_assert(sizeof(AHCI_COMMAND_FUNCTIONS) == 23 * 8);
static_assert(__builtin_offsetof(AHCI_COMMAND_FUNCTIONS, AtaPioDataIn) == 20 * 8);
static_assert(__builtin_offsetof(AHCI_COMMAND_FUNCTIONS, AtaPioDataTransfer) == 21 * 8);
static_assert(__builtin_offsetof(AHCI_COMMAND_FUNCTIONS, AtaNonDataCommand) == 22 * 8);

// The NVMe driver's controller block behind the pass-thru instance: its pointer at 0x170 leads
// to the controller's name block.
struct NVME_CONTROLLER_PRIVATE {
  UINT8 Reserved[0x170];
  STORAGE_DEVICE_NAME_BLOCK *NameBlock;
} PACKED;
static_assert(sizeof(NVME_CONTROLLER_PRIVATE) == 0x178);
static_assert(__builtin_offsetof(NVME_CONTROLLER_PRIVATE, NameBlock) == 0x170);

// The pass-thru protocol as the NVMe driver embeds it: the pointer right after the protocol
// leads to the controller block.
struct NVME_PASS_THRU_INSTANCE {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL PassThru;
  NVME_CONTROLLER_PRIVATE *Controller;
} PACKED;
static_assert(sizeof(NVME_PASS_THRU_INSTANCE) == 0x30);
static_assert(__builtin_offsetof(NVME_PASS_THRU_INSTANCE, Controller) == 0x28);

// One NVMe controller, owned by the NVMe driver.
struct NVME_DEVICE_RECORD {
  UINT8 Reserved1[0x18];
  EFI_HANDLE ControllerHandle;
  UINT8 Reserved2[0x118];
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru;
  SMART_INTERFACE_PROTOCOL *SmartInterface;  // written by the storage health driver
} PACKED;
static_assert(sizeof(NVME_DEVICE_RECORD) == 0x148);
static_assert(__builtin_offsetof(NVME_DEVICE_RECORD, ControllerHandle) == 0x018);
static_assert(__builtin_offsetof(NVME_DEVICE_RECORD, PassThru) == 0x138);
static_assert(__builtin_offsetof(NVME_DEVICE_RECORD, SmartInterface) == 0x140);
