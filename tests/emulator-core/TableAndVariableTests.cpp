// Configuration tables, table CRCs, the HOB list and variables.
#include <cstring>

#include "Fixture.h"

namespace {

using EmulatorTableTests = EmulatorTest;
using EmulatorVariableTests = EmulatorTest;

// Computes the CRC over a copy whose CRC32 field is zeroed, because the stored value was
// calculated with that field at zero. HeaderSize decides how many bytes count, so the fields
// behind the common header are covered too, and the live table is not touched.
bool HeaderCrcValid(void* table) {
  auto* header = static_cast<EFI_TABLE_HEADER*>(table);
  std::vector<uint8_t> copy(static_cast<uint8_t*>(table), static_cast<uint8_t*>(table) + header->HeaderSize);
  std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, 4);
  return emu::Crc32(copy.data(), copy.size()) == header->CRC32;
}

TEST_F(EmulatorTableTests, CalculateCrc32IsTheStandardCrcAndTablesCarryIt) {
  // An array rather than a pointer to the literal, since CalculateCrc32 takes a non-const pointer.
  // The length 9 leaves out the terminating zero, and 0xCBF43926 is the well-known CRC-32 check
  // value for these nine digits.
  char text[] = "123456789";
  UINT32 crc = 0;
  ASSERT_EQ(bs->CalculateCrc32(text, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_TRUE(HeaderCrcValid(st));
  EXPECT_TRUE(HeaderCrcValid(bs));
  EXPECT_TRUE(HeaderCrcValid(rt));
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->ConIn, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
}

TEST_F(EmulatorTableTests, ConfigurationTablesAddReplaceAndDelete) {
  const EFI_GUID g1 = kTestProtocolA, g2 = kTestProtocolB;
  int t1 = 1, t2 = 2, t3 = 3;
  // The rows run in order on one system table, so each builds on the state left by those above it.
  // `entries` is the table count after the step, and a null `trace` marks a step that must be
  // refused.
  struct Step {
    const EFI_GUID* guid;
    void* table;
    EFI_STATUS status;
    UINTN entries;
    const char* trace;
  } steps[] = {
      {&g1, &t1, EFI_SUCCESS, 1, "add"},
      {&g2, &t2, EFI_SUCCESS, 2, "add"},
      {&g1, &t3, EFI_SUCCESS, 2, "replace"},
      {&g1, nullptr, EFI_SUCCESS, 1, "delete"},
      {&g1, nullptr, EFI_NOT_FOUND, 1, nullptr},
      {nullptr, &t1, EFI_INVALID_PARAMETER, 1, nullptr},
  };
  for (const Step& s : steps) {
    // The trace accumulates over the whole test, so the count is taken before the call and
    // compared as a difference. The second "add", for example, must raise it from its earlier
    // value by exactly one.
    const size_t traced = emu.Trace().Count(emu::kind::ConfigTable, s.trace ? s.trace : "");
    EXPECT_EQ(bs->InstallConfigurationTable(s.guid, s.table), s.status);
    EXPECT_EQ(st->NumberOfTableEntries, s.entries);
    if (s.trace) EXPECT_EQ(emu.Trace().Count(emu::kind::ConfigTable, s.trace), traced + 1);
    // The entry count and the array pointer lie inside the system table that the CRC covers, so an
    // install that changes them has to renew the CRC. It must still match after a refused step.
    EXPECT_TRUE(HeaderCrcValid(st));
  }
  // Adding g1 and g2, replacing g1 and then deleting it leaves g2 with its first pointer, t2. The
  // assertion stops the test before entry 0 is read from an array that could be empty.
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_TRUE(emu::GuidEqual(st->ConfigurationTable[0].VendorGuid, g2));
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &t2);
}

TEST_F(EmulatorTableTests, TableArrayMovesWhenItGrows) {
  int t = 0;
  ASSERT_EQ(bs->InstallConfigurationTable(&kTestProtocolA, &t), EFI_SUCCESS);
  // Kept for its address alone and not read through after the second install. Code that caches
  // this pointer has to fetch it again from the system table once a table has been added.
  EFI_CONFIGURATION_TABLE* before = st->ConfigurationTable;
  ASSERT_EQ(bs->InstallConfigurationTable(&kTestProtocolB, &t), EFI_SUCCESS);
  EXPECT_NE(st->ConfigurationTable, before);
  // The first entry must have been carried over into the new array.
  EXPECT_EQ(emu.FindConfigurationTable(kTestProtocolA), &t);
}

// The context is the address of the test's int counter, which has to outlive the event's use.
// EFIAPI gives the function the calling convention that CreateEventEx expects.
VOID EFIAPI CountCall(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

TEST_F(EmulatorTableTests, InstallingATableSignalsTheGroupOfItsGuid) {
  int calls = 0;
  EFI_EVENT e;
  // The event joins the group named by kTestProtocolC. Installing a table under A must therefore
  // leave the counter at 0, and installing one under C must have run the callback by the time the
  // call returns.
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountCall, &calls, &kTestProtocolC, &e), EFI_SUCCESS);
  int t = 0;
  bs->InstallConfigurationTable(&kTestProtocolA, &t);
  EXPECT_EQ(calls, 0);
  bs->InstallConfigurationTable(&kTestProtocolC, &t);
  EXPECT_EQ(calls, 1);
}

TEST_F(EmulatorTableTests, NthConfigurationTableInstallFails) {
  int t = 0;
  // The count starts when the fault is armed: the first install passes, the second fails and the
  // third passes again, so the fault is used up by one hit. The failed call must add no entry,
  // which is why two tables remain and not three.
  emu.FailNthConfigurationTableInstall(2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->InstallConfigurationTable(&kTestProtocolA, &t), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&kTestProtocolB, &t), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->InstallConfigurationTable(&kTestProtocolB, &t), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(emu.Trace().Count(emu::kind::Fault, "InstallConfigurationTable"), 1u);
}

// HOBs lie back to back without links, so the test finds each one by adding the size of the one
// before. A wrong length or missing padding would shift all that follow and show up as a wrong
// type.
TEST_F(EmulatorTableTests, HobListIsPublishedWithHandoffFirstAndEndLast) {
  const EFI_GUID name = kTestProtocolC, fv = kTestProtocolA, file = kTestProtocolB;
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  emu::HobBuilder builder;
  builder.AddGuid(name, payload, sizeof payload).AddFv2(0xFF000000, 0x10000, fv, file).AddFv3(0xFF800000, 0x2000, 7,
                                                                                              true, fv, file);
  // A complete HOB given as little-endian bytes: type 0x1234, length 8, then four reserved zero
  // bytes. The builder has to pass a type it does not know through unchanged.
  builder.AddRaw({0x34, 0x12, 0x08, 0x00, 0, 0, 0, 0});
  auto* list = static_cast<uint8_t*>(emu.InstallHobList(builder));
  ASSERT_EQ(emu.FindConfigurationTable(emu::kHobListGuid), list);

  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  EXPECT_EQ(handoff->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  auto* guidHob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(list + sizeof *handoff);
  EXPECT_EQ(guidHob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(guidHob->Header.HobLength, 32);  // 24 + 5, rounded up to 8
  // The payload starts directly behind the GUID HOB's fixed part, which `guidHob + 1` points to.
  EXPECT_EQ(std::memcmp(guidHob + 1, payload, sizeof payload), 0);
  // The step is the padded length 32, not the 29 bytes in use.
  auto* fv2 = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME2*>(list + sizeof *handoff + 32);
  EXPECT_EQ(fv2->Header.HobType, EFI_HOB_TYPE_FV2);
  EXPECT_EQ(fv2->BaseAddress, 0xFF000000u);
  auto* fv3 = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME3*>(reinterpret_cast<uint8_t*>(fv2) + sizeof *fv2);
  EXPECT_EQ(fv3->Header.HobType, EFI_HOB_TYPE_FV3);
  EXPECT_EQ(fv3->AuthenticationStatus, 7u);
  EXPECT_EQ(fv3->ExtractedFv, TRUE);
  auto* raw = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<uint8_t*>(fv3) + sizeof *fv3);
  EXPECT_EQ(raw->HobType, 0x1234);
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<uint8_t*>(raw) + 8);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The handoff HOB must hold the address of the end HOB itself, not the address behind it.
  EXPECT_EQ(handoff->EfiEndOfHobList, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(end));
  EXPECT_EQ(emu.FindAllocation(list)->Type, EfiBootServicesData);
}

constexpr EFI_GUID kVendor = EFI_GUID_VALUE(0xEC87D643, 0xEBA4, 0x4BB5, 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9);
// Leaves out runtime access, so these variables are visible to boot services alone.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

TEST_F(EmulatorVariableTests, GetVariableTellsTheSizeItNeeds) {
  const uint8_t value[6] = {9, 8, 7, 6, 5, 4};
  ASSERT_EQ(rt->SetVariable(u"Setup", &kVendor, kNvBs, sizeof value, value), EFI_SUCCESS);
  // `size` is the capacity passed in and `sizeAfter` what the call leaves there. With 6 bytes
  // stored, a capacity of 5 comes back as 6. The size is checked before the pointer: null with
  // capacity 0 is merely too small, while null with capacity 100 is an invalid parameter and
  // leaves 100 in place.
  struct Case {
    UINTN size;
    bool withBuffer;
    EFI_STATUS status;
    UINTN sizeAfter;
  } cases[] = {
      {0, false, EFI_BUFFER_TOO_SMALL, 6},
      {5, true, EFI_BUFFER_TOO_SMALL, 6},
      {6, true, EFI_SUCCESS, 6},
      {100, true, EFI_SUCCESS, 6},
      {100, false, EFI_INVALID_PARAMETER, 100},
  };
  for (const Case& c : cases) {
    // Zeroed for each row so that a stray write shows: the value's first byte is 9, and a refused
    // read must leave 0 there.
    uint8_t buffer[100] = {};
    UINTN size = c.size;
    UINT32 attributes = 0;
    EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, &attributes, &size, c.withBuffer ? buffer : nullptr), c.status)
        << c.size;
    EXPECT_EQ(size, c.sizeAfter);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::memcmp(buffer, value, sizeof value), 0);
      EXPECT_EQ(attributes, kNvBs);
    }
    if (c.status == EFI_BUFFER_TOO_SMALL) EXPECT_EQ(buffer[0], 0);  // nothing written
  }
  // Name and vendor GUID together form the key, so a match on just one of them finds nothing.
  UINTN size = 10;
  uint8_t buffer[10];
  EXPECT_EQ(rt->GetVariable(u"Setup", &kTestProtocolA, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable(u"Absent", &kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);
  // Two of the reads of this variable succeed, so reaching five means that refused calls are
  // traced as well.
  EXPECT_GE(emu.Trace().Count(emu::kind::Variable, "GetVariable Setup"), 5u);
}

TEST_F(EmulatorVariableTests, SetVariableRulesAndDeletion) {
  const uint8_t one = 1;
  // The order matters: the first row creates A, the second needs it to exist for the attribute
  // mismatch, and the last finds nothing because the row before deleted it.
  struct Step {
    const char16_t* name;
    UINT32 attributes;
    UINTN size;
    EFI_STATUS status;
  } steps[] = {
      {u"A", kNvBs, 1, EFI_SUCCESS},
      {u"A", EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, EFI_INVALID_PARAMETER},  // attributes differ
      {u"B", EFI_VARIABLE_RUNTIME_ACCESS, 1, EFI_INVALID_PARAMETER},      // runtime without boot access
      {u"C", kNvBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 1, EFI_SECURITY_VIOLATION},
      {u"", kNvBs, 1, EFI_INVALID_PARAMETER},
      {u"A", kNvBs, 0, EFI_SUCCESS},  // size 0 deletes
      {u"A", kNvBs, 0, EFI_NOT_FOUND},
  };
  for (const Step& s : steps)
    EXPECT_EQ(rt->SetVariable(s.name, &kVendor, s.attributes, s.size, &one), s.status) << emu::ToUtf8(s.name);
  EXPECT_FALSE(emu.FindVariable(u"A", kVendor).has_value());

  // The variable has to exist before it is marked read-only. The write below repeats its
  // attributes and size, so the mark is what is left to refuse it.
  emu.PutVariable(u"SecureBoot", kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
  emu.SetVariableReadOnly(u"SecureBoot", kVendor);
  EXPECT_EQ(rt->SetVariable(u"SecureBoot", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1,
                            &one),
            EFI_WRITE_PROTECTED);
}

TEST_F(EmulatorVariableTests, GetNextVariableNameWalksAllInOrder) {
  const uint8_t v = 0;
  rt->SetVariable(u"First", &kVendor, kNvBs, 1, &v);
  rt->SetVariable(u"Second", &kTestProtocolA, kNvBs, 1, &v);
  // Name and GUID are both input and output: each call reads the last variable returned and
  // replaces it with the next. An empty name starts the walk.
  CHAR16 name[16] = {0};
  EFI_GUID guid{};
  std::vector<std::u16string> seen;
  for (;;) {
    // The call takes the capacity in bytes and may overwrite it, so it is set afresh for each
    // round. Otherwise a short name could shrink it for a longer one.
    UINTN size = sizeof name;
    EFI_STATUS s = rt->GetNextVariableName(&size, name, &guid);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    seen.emplace_back(name);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"First", u"Second"}));
  // Two bytes hold just the terminator. The required size comes back in bytes with the terminator
  // included: six CHAR16 for "First", that is 12. The empty name restarts the walk, so the first
  // variable is measured.
  UINTN small = 2;
  CHAR16 empty[8] = {0};
  EXPECT_EQ(rt->GetNextVariableName(&small, empty, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, sizeof(u"First"));
}

TEST_F(EmulatorVariableTests, InjectedVariableFaultsReturnTheChosenStatus) {
  const uint8_t v[4] = {1, 2, 3, 4};
  ASSERT_EQ(rt->SetVariable(u"Setup", &kVendor, kNvBs, 4, v), EFI_SUCCESS);
  // The read fault is armed by name alone, the write fault for one vendor GUID as well.
  emu.FailVariableRead(u"Setup", EFI_DEVICE_ERROR);
  emu.FailVariableWrite(u"Setup", EFI_OUT_OF_RESOURCES, &kVendor);
  uint8_t buffer[4] = {};
  UINTN size = sizeof buffer;
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, nullptr, &size, buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(buffer[0], 0);
  // Size 0 would delete the variable, so deletion has to obey the write fault too.
  EXPECT_EQ(rt->SetVariable(u"Setup", &kVendor, kNvBs, 0, nullptr), EFI_OUT_OF_RESOURCES);
  emu.ClearVariableFaults();
  // Success here shows that the failed deletion left the variable intact. `size` is not set again,
  // so the failed read must not have lowered it below 4.
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[3], 4);
}

TEST_F(EmulatorVariableTests, GetTimeFollowsTheVirtualClock) {
  EFI_TIME before{}, after{};
  ASSERT_EQ(rt->GetTime(&before, nullptr), EFI_SUCCESS);
  // Stall takes microseconds, so this is 61 seconds. Being longer than a minute, it makes the
  // seconds carry into the minutes.
  bs->Stall(61u * 1000000u);
  ASSERT_EQ(rt->GetTime(&after, nullptr), EFI_SUCCESS);
  EXPECT_EQ(before.Year, 2024);
  // Minutes and seconds are joined to survive that carry: from 0:00 to 1:01 gives 61 - 0. The hour
  // is left out, so both readings must fall within the same hour.
  EXPECT_EQ((after.Minute * 60 + after.Second) - (before.Minute * 60 + before.Second), 61);
}

}  // namespace
