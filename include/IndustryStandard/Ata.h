// ATA values and layouts the S.M.A.R.T. feature set uses: the IDENTIFY DEVICE words that report
// it, the SMART command and its subcommands, the SMART data fields read here, and the AHCI
// received-FIS area with its device-to-host register FIS.
#pragma once
#include "Uefi/BaseTypes.h"

// IDENTIFY DEVICE words (256 words, 512 bytes).
#define ATA_IDENTIFY_WORDS 256
#define ATA_IDENTIFY_SIZE 512
#define ATA_IDENTIFY_COMMAND_SET_SUPPORTED 82      // bit 0: S.M.A.R.T. feature set supported
#define ATA_IDENTIFY_COMMAND_SET_EXTENSION 84      // bit 1: S.M.A.R.T. self-test supported
#define ATA_IDENTIFY_COMMAND_SET_ENABLED 85        // bit 0: S.M.A.R.T. feature set enabled
#define ATA_IDENTIFY_SMART_SUPPORTED_BIT 0x0001U
#define ATA_IDENTIFY_SMART_SELF_TEST_BIT 0x0002U
#define ATA_IDENTIFY_SMART_ENABLED_BIT 0x0001U

// The SMART command and the LBA signature every SMART subcommand carries.
#define ATA_CMD_SMART 0xB0
#define ATA_SMART_LBA_MID 0x4F   // LBA bits 15:8
#define ATA_SMART_LBA_HIGH 0xC2  // LBA bits 23:16

// SMART subcommands (Features register).
#define ATA_SMART_READ_DATA 0xD0
#define ATA_SMART_ATTRIBUTE_AUTOSAVE 0xD2
#define ATA_SMART_EXECUTE_OFFLINE_IMMEDIATE 0xD4
#define ATA_SMART_READ_LOG 0xD5
#define ATA_SMART_WRITE_LOG 0xD6
#define ATA_SMART_ENABLE_OPERATIONS 0xD8
#define ATA_SMART_DISABLE_OPERATIONS 0xD9
#define ATA_SMART_RETURN_STATUS 0xDA
// ATTRIBUTE AUTOSAVE Count values.
#define ATA_SMART_AUTOSAVE_ENABLE 0xF1
#define ATA_SMART_AUTOSAVE_DISABLE 0x00
// EXECUTE OFF-LINE IMMEDIATE subroutines (LBA bits 7:0).
#define ATA_SMART_SHORT_SELF_TEST 0x01
#define ATA_SMART_EXTENDED_SELF_TEST 0x02
#define ATA_SMART_ABORT_SELF_TEST 0x7F
// RETURN STATUS answers in LBA bits 23:8 (high << 8 | mid).
#define ATA_SMART_STATUS_HEALTHY 0xC24FU
#define ATA_SMART_STATUS_FAILING 0x2CF4U

// SMART data (READ DATA, 512 bytes): the fields read by this system.
#define ATA_SMART_DATA_SIZE 512
#define ATA_SMART_DATA_SELF_TEST_STATUS 363    // bits 7-4 status, bits 3-0 remaining work in tenths
#define ATA_SMART_DATA_SHORT_POLLING 372       // minutes
#define ATA_SMART_DATA_EXTENDED_POLLING 373    // minutes; 0xFF: see the word at 375
#define ATA_SMART_DATA_EXTENDED_POLLING_WORD 375  // 16-bit minutes, low byte first
#define ATA_SMART_EXTENDED_POLLING_IN_WORD 0xFF
// Self-test execution status values (bits 7-4 of byte 363).
#define ATA_SELF_TEST_DONE 0x0
#define ATA_SELF_TEST_ABORTED 0x1
#define ATA_SELF_TEST_INTERRUPTED 0x2
#define ATA_SELF_TEST_FAILED_READ 0x7
#define ATA_SELF_TEST_RUNNING 0xF
#define ATA_SMART_LOG_SECTOR_SIZE 512

// Device-to-host register FIS (20 bytes).
#define SATA_FIS_TYPE_REGISTER_D2H 0x34
struct SATA_FIS_REGISTER_D2H {
  UINT8 FisType;
  UINT8 Flags;  // bit 6: interrupt; bits 3-0: port multiplier port
  UINT8 Status;
  UINT8 Error;
  UINT8 LbaLow;
  UINT8 LbaMid;
  UINT8 LbaHigh;
  UINT8 Device;
  UINT8 LbaLowExp;
  UINT8 LbaMidExp;
  UINT8 LbaHighExp;
  UINT8 Reserved1;
  UINT8 SectorCount;
  UINT8 SectorCountExp;
  UINT8 Reserved2[6];
} PACKED;
static_assert(sizeof(SATA_FIS_REGISTER_D2H) == 20);
static_assert(__builtin_offsetof(SATA_FIS_REGISTER_D2H, Status) == 2);
static_assert(__builtin_offsetof(SATA_FIS_REGISTER_D2H, LbaMid) == 5);
static_assert(__builtin_offsetof(SATA_FIS_REGISTER_D2H, LbaHigh) == 6);
static_assert(__builtin_offsetof(SATA_FIS_REGISTER_D2H, SectorCount) == 12);

// An AHCI port's received-FIS area (256 bytes): where the HBA copies the FISes the device sends.
struct AHCI_RECEIVED_FIS {
  UINT8 DmaSetupFis[28];
  UINT8 Reserved1[4];
  UINT8 PioSetupFis[20];
  UINT8 Reserved2[12];
  SATA_FIS_REGISTER_D2H RegisterFis;
  UINT8 Reserved3[4];
  UINT8 SetDeviceBitsFis[8];
  UINT8 UnknownFis[64];
  UINT8 Reserved4[96];
} PACKED;
static_assert(sizeof(AHCI_RECEIVED_FIS) == 256);
static_assert(__builtin_offsetof(AHCI_RECEIVED_FIS, PioSetupFis) == 0x20);
static_assert(__builtin_offsetof(AHCI_RECEIVED_FIS, RegisterFis) == 0x40);
static_assert(__builtin_offsetof(AHCI_RECEIVED_FIS, RegisterFis) + __builtin_offsetof(SATA_FIS_REGISTER_D2H, LbaMid) ==
              0x45);
static_assert(__builtin_offsetof(AHCI_RECEIVED_FIS, RegisterFis) + __builtin_offsetof(SATA_FIS_REGISTER_D2H, LbaHigh) ==
              0x46);
static_assert(__builtin_offsetof(AHCI_RECEIVED_FIS, SetDeviceBitsFis) == 0x58);
static_assert(__builtin_offsetof(AHCI_RECEIVED_FIS, UnknownFis) == 0x60);
