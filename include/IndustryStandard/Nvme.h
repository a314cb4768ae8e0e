// NVM Express values and data layouts that the admin commands of this system send and read:
// opcodes, identify and log page selectors, completion status fields, the identify controller
// data and the SMART / health information log page.
#pragma once
#include "Uefi/BaseTypes.h"

// Admin command opcodes.
#define NVME_ADMIN_GET_LOG_PAGE_CMD 0x02
#define NVME_ADMIN_IDENTIFY_CMD 0x06
#define NVME_ADMIN_SET_FEATURES_CMD 0x09
#define NVME_ADMIN_GET_FEATURES_CMD 0x0A

// Identify CNS values (command dword 10, bits 0-7).
#define NVME_IDENTIFY_CNS_NAMESPACE 0x00
#define NVME_IDENTIFY_CNS_CONTROLLER 0x01
#define NVME_IDENTIFY_DATA_SIZE 4096

// Log page identifiers (command dword 10, bits 0-7); the number of dwords less one is in bits 16-27.
#define NVME_LOG_ERROR_INFO 0x01
#define NVME_LOG_SMART_HEALTH_INFO 0x02
#define NVME_LOG_FIRMWARE_SLOT_INFO 0x03
#define NVME_SMART_HEALTH_INFO_LOG_SIZE 512
constexpr UINT32 NvmeGetLogPageCdw10(UINT8 LogId, UINT32 NumDwords) {
  return ((NumDwords - 1) << 16) | LogId;
}

// Get and Set Features dword 10: feature identifier in bits 0-7, select (get) in bits 8-10, save
// (set) in bit 31.
#define NVME_FEATURE_SELECT_CURRENT 0x0U
#define NVME_FEATURE_SELECT_DEFAULT 0x1U
#define NVME_FEATURE_SELECT_SAVED 0x2U
#define NVME_FEATURE_SELECT_SUPPORTED 0x3U
#define NVME_SET_FEATURES_SAVE 0x80000000U
constexpr UINT32 NvmeGetFeaturesCdw10(UINT8 FeatureId, UINT32 Select) { return ((Select & 0x7U) << 8) | FeatureId; }
constexpr UINT32 NvmeSetFeaturesCdw10(UINT8 FeatureId, BOOLEAN Save) {
  return (Save ? NVME_SET_FEATURES_SAVE : 0U) | FeatureId;
}

// Namespace id that addresses every namespace (the controller-wide logs).
#define NVME_ALL_NAMESPACES 0xFFFFFFFFU

// Completion dword 3: phase tag in bit 16, status code in bits 17-24, status code type in bits
// 25-27, more in bit 30, do not retry in bit 31.
constexpr UINT8 NvmeCompletionStatusCode(UINT32 Dw3) { return static_cast<UINT8>((Dw3 >> 17) & 0xFFU); }
constexpr UINT8 NvmeCompletionStatusCodeType(UINT32 Dw3) { return static_cast<UINT8>((Dw3 >> 25) & 0x7U); }
constexpr BOOLEAN NvmeCompletionFailed(UINT32 Dw3) {
  return NvmeCompletionStatusCode(Dw3) != 0 || NvmeCompletionStatusCodeType(Dw3) != 0;
}
static_assert(NvmeCompletionStatusCode(0x01FE0000U) == 0xFF && NvmeCompletionStatusCodeType(0x01FE0000U) == 0);
static_assert(NvmeCompletionStatusCodeType(0x0E000000U) == 7 && NvmeCompletionStatusCode(0x0E000000U) == 0);

// Identify controller data (CNS 1); only the fields this system reads or models are named.
struct NVME_ADMIN_CONTROLLER_DATA {
  UINT16 Vid;
  UINT16 Ssvid;
  UINT8 Sn[20];  // serial number, ASCII, space-padded
  UINT8 Mn[40];  // model number, ASCII, space-padded
  UINT8 Fr[8];   // firmware revision
  UINT8 Rab;
  UINT8 Ieee[3];
  UINT8 Cmic;
  UINT8 Mdts;
  UINT16 Cntlid;
  UINT32 Ver;
  UINT8 Reserved1[256 - 84];
  UINT16 Oacs;
  UINT8 Acl;
  UINT8 Aerl;
  UINT8 Frmw;
  UINT8 Lpa;  // log page attributes: bit 0, SMART / health log per namespace
  UINT8 Reserved2[512 - 262];
  UINT8 Sqes;
  UINT8 Cqes;
  UINT16 Maxcmd;
  UINT32 Nn;    // number of namespaces: the largest valid namespace id
  UINT16 Oncs;  // optional commands: bit 4, Save in Set Features and Select in Get Features
  UINT8 Reserved3[NVME_IDENTIFY_DATA_SIZE - 522];
} PACKED;
static_assert(sizeof(NVME_ADMIN_CONTROLLER_DATA) == NVME_IDENTIFY_DATA_SIZE);
static_assert(__builtin_offsetof(NVME_ADMIN_CONTROLLER_DATA, Oacs) == 256);
static_assert(__builtin_offsetof(NVME_ADMIN_CONTROLLER_DATA, Lpa) == 261);
static_assert(__builtin_offsetof(NVME_ADMIN_CONTROLLER_DATA, Sqes) == 512);
static_assert(__builtin_offsetof(NVME_ADMIN_CONTROLLER_DATA, Nn) == 516);
static_assert(__builtin_offsetof(NVME_ADMIN_CONTROLLER_DATA, Oncs) == 520);
#define NVME_LPA_SMART_PER_NAMESPACE 0x01
#define NVME_ONCS_SAVE_AND_SELECT 0x0010
static_assert(__builtin_offsetof(NVME_ADMIN_CONTROLLER_DATA, Sn) == 4);
static_assert(__builtin_offsetof(NVME_ADMIN_CONTROLLER_DATA, Mn) == 24);
static_assert(__builtin_offsetof(NVME_ADMIN_CONTROLLER_DATA, Fr) == 64);
static_assert(__builtin_offsetof(NVME_ADMIN_CONTROLLER_DATA, Cntlid) == 78);
static_assert(__builtin_offsetof(NVME_ADMIN_CONTROLLER_DATA, Ver) == 80);

// Critical warning bits (byte 0 of the SMART / health information log).
#define NVME_CRITICAL_WARNING_AVAILABLE_SPARE 0x01
#define NVME_CRITICAL_WARNING_TEMPERATURE 0x02
#define NVME_CRITICAL_WARNING_RELIABILITY 0x04
#define NVME_CRITICAL_WARNING_READ_ONLY 0x08
#define NVME_CRITICAL_WARNING_VOLATILE_BACKUP 0x10
#define NVME_CRITICAL_WARNING_PMR_READ_ONLY 0x20

// SMART / health information log page (log identifier 2), 512 bytes; counters are 128-bit
// little-endian values.
struct NVME_SMART_HEALTH_INFO_LOG {
  UINT8 CriticalWarning;
  UINT16 CompositeTemp;  // kelvin
  UINT8 AvailableSpare;
  UINT8 AvailableSpareThreshold;
  UINT8 PercentageUsed;
  UINT8 Reserved1[26];
  UINT8 DataUnitRead[16];
  UINT8 DataUnitWritten[16];
  UINT8 HostReadCommands[16];
  UINT8 HostWriteCommands[16];
  UINT8 ControllerBusyTime[16];
  UINT8 PowerCycles[16];
  UINT8 PowerOnHours[16];
  UINT8 UnsafeShutdowns[16];
  UINT8 MediaAndDataIntegrityErrors[16];
  UINT8 NumberErrorInformationLogEntries[16];
  UINT32 WarningCompositeTemperatureTime;
  UINT32 CriticalCompositeTemperatureTime;
  UINT16 TemperatureSensor[8];
  UINT8 Reserved2[296];
} PACKED;
static_assert(sizeof(NVME_SMART_HEALTH_INFO_LOG) == NVME_SMART_HEALTH_INFO_LOG_SIZE);
static_assert(__builtin_offsetof(NVME_SMART_HEALTH_INFO_LOG, CompositeTemp) == 1);
static_assert(__builtin_offsetof(NVME_SMART_HEALTH_INFO_LOG, AvailableSpare) == 3);
static_assert(__builtin_offsetof(NVME_SMART_HEALTH_INFO_LOG, PercentageUsed) == 5);
static_assert(__builtin_offsetof(NVME_SMART_HEALTH_INFO_LOG, DataUnitRead) == 32);
static_assert(__builtin_offsetof(NVME_SMART_HEALTH_INFO_LOG, PowerOnHours) == 128);
static_assert(__builtin_offsetof(NVME_SMART_HEALTH_INFO_LOG, NumberErrorInformationLogEntries) == 176);
static_assert(__builtin_offsetof(NVME_SMART_HEALTH_INFO_LOG, WarningCompositeTemperatureTime) == 192);
static_assert(__builtin_offsetof(NVME_SMART_HEALTH_INFO_LOG, TemperatureSensor) == 200);
static_assert(__builtin_offsetof(NVME_SMART_HEALTH_INFO_LOG, Reserved2) == 216);
