// Registry order and growth, and which handlers a dispatch selects.
#include <map>

#include "tests/image-security-dispatch/DispatchHarness.h"

namespace isdtest {
namespace {

using ImageSecurityDxe::SecurityHandlerDispatch;
using ImageSecurityDxe::SecurityHandlerEntries;
using ImageSecurityDxe::SecurityHandlerRegister;

// Recording handlers: each appends its number to the log and returns its configured status.
std::vector<int> gCalls;
// Keyed by handler number. A number with no entry counts as EFI_SUCCESS, so a test sets just the
// result it wants to differ, e.g. gResults[1] = EFI_ACCESS_DENIED.
std::map<int, EFI_STATUS> gResults;
// Filled in step with gCalls by Handler<N>, so entry i is the File of call i. RegisteringHandler
// adds to gCalls alone, so the two logs stop lining up once it has run.
std::vector<const EFI_DEVICE_PATH_PROTOCOL*> gFiles;

// Handlers get no context argument, so their log and results have to be globals. Each N
// instantiates a separate function with its own address, which lets a test compare registry order
// by pointer and call order by number.
template <int N>
EFI_STATUS EFIAPI Handler(UINT32, const EFI_DEVICE_PATH_PROTOCOL* File, VOID*, UINTN, BOOLEAN) {
  gCalls.push_back(N);
  gFiles.push_back(File);
  // find leaves gResults unchanged, where operator[] would insert a zero entry for a number nobody
  // configured.
  auto it = gResults.find(N);
  return it == gResults.end() ? EFI_SUCCESS : it->second;
}

// Everything one handler call received.
struct Call {
  UINT32 AuthenticationStatus;
  const EFI_DEVICE_PATH_PROTOCOL* File;
  VOID* FileBuffer;
  UINTN FileSize;
  BOOLEAN BootPolicy;
};
// One record per RecordingHandler call, in call order. Records from several dispatches in one test
// add up here, so indexes count across dispatches.
std::vector<Call> gArguments;

EFI_STATUS EFIAPI RecordingHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                                   UINTN FileSize, BOOLEAN BootPolicy) {
  gArguments.push_back({AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy});
  return EFI_SUCCESS;
}

// Registers handler 9 from inside the dispatch.
EFI_STATUS EFIAPI RegisteringHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, BOOLEAN) {
  // 100 lies outside the numbers of the Handler<N> instances used here, so the log shows where
  // this handler ran relative to them.
  gCalls.push_back(100);
  SecurityHandlerRegister(Handler<9>, SECURITY_OP_VERIFY_IMAGE);
  return EFI_SUCCESS;
}

// The tests that fill sixteen slots index this table with i % 8, so handlers repeat: slots 0 and 8
// both hold Handler<0>. That works because the registry keeps duplicates.
const ImageSecurityDxe::SECURITY_HANDLER kHandlers[] = {Handler<0>, Handler<1>, Handler<2>, Handler<3>,
                                                        Handler<4>, Handler<5>, Handler<6>, Handler<7>};

// Fixture for tests that talk to the registry and the dispatch directly. A test registers
// handlers, dispatches through one of the helpers, then compares the global logs with what it
// expected to run.
class RegistryTest : public DispatchTest {
 protected:
  // The logs are globals and outlive the fixture, so without this reset one test's calls and
  // configured results would show up in the next one.
  void SetUp() override {
    DispatchTest::SetUp();
    gCalls.clear();
    gResults.clear();
    gFiles.clear();
    gArguments.clear();
  }
  // Copies the handler pointers out of the live array, so a result taken before a registration can
  // still be compared after the array has been replaced. Passing nullptr for the capacity skips
  // that output.
  std::vector<ImageSecurityDxe::SECURITY_HANDLER> Order() {
    UINT32 count = 0;
    const auto* entries = SecurityHandlerEntries(&count, nullptr);
    std::vector<ImageSecurityDxe::SECURITY_HANDLER> order;
    for (UINT32 i = 0; i < count; i++) order.push_back(entries[i].Handler);
    return order;
  }
  // Asks as an image load does, with a non-empty buffer. withPath = false leaves the buffer as the
  // sole subject of the question.
  EFI_STATUS DispatchImage(UINT32 operation, bool withPath = true) {
    return SecurityHandlerDispatch(operation, 0, withPath ? Path() : nullptr, image_.data(), image_.size(), FALSE);
  }
  // Asks without a buffer, which is the form of a connect or an authentication-state question. The
  // same operation bits can select other handlers here than in DispatchImage.
  EFI_STATUS DispatchPath(UINT32 operation) { return SecurityHandlerDispatch(operation, 0, Path(), nullptr, 0, FALSE); }
  // Points into path_, so repeated calls give the same address as long as path_ is not modified.
  // The argument tests rely on this when they compare File by pointer.
  const EFI_DEVICE_PATH_PROTOCOL* Path() { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path_.data()); }

  std::vector<uint8_t> path_ = UsbDiskPath();
  std::vector<uint8_t> image_ = SomeImage();
};

TEST_F(RegistryTest, OrdinaryHandlerRegisteredAfterMeasurementRunsBeforeIt) {
  SecurityHandlerRegister(Handler<0>, SECURITY_OP_MEASURE_IMAGE);
  SecurityHandlerRegister(Handler<1>, SECURITY_OP_VERIFY_IMAGE);
  // Handler<0> was alone in the array; Handler<1> is inserted in front of it, not appended. The
  // dispatch below must then follow array order, not registration order.
  EXPECT_EQ(Order(), (std::vector<ImageSecurityDxe::SECURITY_HANDLER>{Handler<1>, Handler<0>}));
  EXPECT_EQ(DispatchImage(0x0F), EFI_SUCCESS);
  EXPECT_EQ(gCalls, (std::vector<int>{1, 0}));
}

// The array develops as [0], [1,0], [1,0,2], [1,3,0,2], [1,3,4,0,2]: an ordinary handler goes in
// just before the first measurement handler, a measurement handler goes at the end.
TEST_F(RegistryTest, MeasurementHandlersKeepTheirOrderBehindEveryOrdinaryHandler) {
  SecurityHandlerRegister(Handler<0>, SECURITY_OP_MEASURE_IMAGE);
  SecurityHandlerRegister(Handler<1>, SECURITY_OP_VERIFY_IMAGE);
  // Measurement together with other bits still counts as measurement.
  SecurityHandlerRegister(Handler<2>, SECURITY_OP_MEASURE_IMAGE | SECURITY_OP_VERIFY_IMAGE);
  SecurityHandlerRegister(Handler<3>, SECURITY_OP_CONNECT_POLICY | SECURITY_OP_VERIFY_IMAGE);
  SecurityHandlerRegister(Handler<4>, SECURITY_OP_DEFER_IMAGE_LOAD);
  EXPECT_EQ(Order(),
            (std::vector<ImageSecurityDxe::SECURITY_HANDLER>{Handler<1>, Handler<3>, Handler<4>, Handler<0>, Handler<2>}));
}

TEST_F(RegistryTest, SeventeenthRegistrationGrowsToThirtyTwoKeepingOrder) {
  // Two measurement handlers among the first sixteen: the growth must carry them along behind the
  // ordinary ones, and the seventeenth (ordinary) handler goes in front of them.
  std::vector<ImageSecurityDxe::SECURITY_HANDLER> ordinary, measurement;
  for (int i = 0; i < 16; i++) {
    // Slots 0 and 5 become measurement handlers, leaving fourteen ordinary ones. Slot 0 is the
    // hardest to carry along, as each ordinary registration after it has to move it back.
    bool measure = i == 0 || i == 5;
    SecurityHandlerRegister(kHandlers[i % 8], measure ? SECURITY_OP_MEASURE_IMAGE : SECURITY_OP_VERIFY_IMAGE);
    (measure ? measurement : ordinary).push_back(kHandlers[i % 8]);
  }
  UINT32 count = 0, capacity = 0;
  const ImageSecurityDxe::SECURITY_HANDLER_ENTRY* before = SecurityHandlerEntries(&count, &capacity);
  // Sixteen entries fill the array exactly without enlarging it; growth happens when a seventeenth
  // needs room.
  EXPECT_EQ(capacity, 16u);
  SecurityHandlerRegister(Handler<7>, SECURITY_OP_VERIFY_IMAGE);
  ordinary.push_back(Handler<7>);
  const ImageSecurityDxe::SECURITY_HANDLER_ENTRY* after = SecurityHandlerEntries(&count, &capacity);
  EXPECT_EQ(count, 17u);
  EXPECT_EQ(capacity, 32u);
  // The array was replaced: the new one is boot-services pool of 32 entries, the old one freed.
  std::optional<emu::AllocationRecord> grown = emu_->FindAllocation(after);
  // Must be an ASSERT, because the next lines dereference the optional.
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->Size, 32 * sizeof(ImageSecurityDxe::SECURITY_HANDLER_ENTRY));
  EXPECT_EQ(grown->Type, EfiBootServicesData);
  // before serves as a lookup key here and is not dereferenced, since its array no longer exists.
  EXPECT_FALSE(emu_->FindAllocation(before).has_value());
  std::vector<ImageSecurityDxe::SECURITY_HANDLER> expected = ordinary;
  // Fifteen ordinary handlers, then Handler<0> and Handler<5>. Handler<0> also sits among the
  // ordinary ones from slot 8, so comparing the full sequence matters, not just membership.
  expected.insert(expected.end(), measurement.begin(), measurement.end());
  EXPECT_EQ(Order(), expected);
}

TEST_F(RegistryTest, FailedGrowthDropsTheNewHandlerAndKeepsTheRest) {
  for (int i = 0; i < 16; i++) SecurityHandlerRegister(kHandlers[i % 8], SECURITY_OP_VERIFY_IMAGE);
  std::vector<ImageSecurityDxe::SECURITY_HANDLER> before = Order();
  // The array is full at sixteen, so the next registration has to allocate, and that allocation is
  // the one made to fail.
  emu_->FailNthAllocation(1);
  // The rejected handler is a measurement handler on purpose. Had its count gone up anyway, the
  // next ordinary handler would be placed one slot before the end and Handler<7> from slot 15
  // would stay last.
  EXPECT_EQ(SecurityHandlerRegister(Handler<7>, SECURITY_OP_MEASURE_IMAGE), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Order(), before);
  // The measurement count did not move: a later ordinary handler goes at the very end.
  EXPECT_EQ(SecurityHandlerRegister(Handler<6>, SECURITY_OP_VERIFY_IMAGE), EFI_SUCCESS);
  EXPECT_EQ(Order().back(), Handler<6>);
}

// One row of the selection table: a handler registered with flags, a dispatch asking for
// operation, with or without an image buffer, and whether the handler must run.
struct SelectionCase {
  // Becomes the suffix of the generated test name, so it has to be unique in the table and made of
  // letters and digits.
  const char* name;
  UINT32 flags;
  UINT32 operation;
  bool withBuffer;
  bool selected;
};

class DispatchSelectionTest : public RegistryTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(DispatchSelectionTest, SelectsByOperationAndBuffer) {
  const SelectionCase& c = GetParam();
  SecurityHandlerRegister(Handler<0>, c.flags);
  EFI_STATUS status = c.withBuffer ? DispatchImage(c.operation) : DispatchPath(c.operation);
  // A dispatch that selects no handler succeeds too, so the status cannot tell the cases apart;
  // the call log does.
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(gCalls.size(), c.selected ? 1u : 0u);
}

// Sharing a bit is necessary but not enough. 0x80000001 asked 0x0F shares bit 0x01, yet runs only
// with a buffer, while 0x09 also carries 0x08 and runs without one. 0x10 asked 0x1F with a buffer
// shares 0x10 and is still passed over. Bit 0x80000000 by itself selects nothing, even when the
// operation has all bits set.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchSelectionTest,
    ::testing::Values(SelectionCase{"ConnectPolicyOnImageLoad", 0x09, 0x0F, true, true},
                      SelectionCase{"ConnectPolicyOnConnect", 0x09, 0x0F, false, true},
                      SelectionCase{"ConnectPolicyOnAuthenticationState", 0x09, 0x10, false, false},
                      SelectionCase{"VerifyOnImageLoad", 0x80000001, 0x0F, true, true},
                      SelectionCase{"VerifyOnConnect", 0x80000001, 0x0F, false, false},
                      SelectionCase{"MeasureOnImageLoad", 0x80000004, 0x0F, true, true},
                      SelectionCase{"MeasureOnConnect", 0x80000004, 0x0F, false, false},
                      SelectionCase{"MeasureOnAuthenticationState", 0x80000004, 0x10, false, false},
                      SelectionCase{"AuthenticationStateHandlerOnState", 0x10, 0x10, false, true},
                      SelectionCase{"AuthenticationStateHandlerOnImageLoad", 0x10, 0x1F, true, false},
                      SelectionCase{"ImageRequiredAloneOnImageLoad", 0x80000000, 0xFFFFFFFF, true, false},
                      SelectionCase{"ImageRequiredAloneOnConnect", 0x80000000, 0xFFFFFFFF, false, false},
                      SelectionCase{"DeferOnlyAskedForVerify", 0x02, 0x01, true, false},
                      // The group decides whether the handler answers this kind of question at all;
                      // the operation may then be asked through any of its bits.
                      SelectionCase{"ConnectPolicyAskedToVerifyOnConnect", 0x09, 0x01, false, true},
                      SelectionCase{"ConnectPolicyAskedForConnectOnImageLoad", 0x09, 0x08, true, true},
                      SelectionCase{"VerifyHandlerAskedForConnectOnConnect", 0x01, 0x08, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, ImageHandlersRunWithFileNullWhenOnlyABufferIsGiven) {
  SecurityHandlerRegister(Handler<0>, SECURITY_OP_VERIFY_IMAGE);
  SecurityHandlerRegister(Handler<1>, SECURITY_OP_MEASURE_IMAGE);
  EXPECT_EQ(DispatchImage(0x0F, /*withPath=*/false), EFI_SUCCESS);
  EXPECT_EQ(gCalls, (std::vector<int>{0, 1}));
  // Both handlers ran and both saw a null File, so a handler that takes images must cope with
  // having no device path.
  EXPECT_EQ(gFiles, (std::vector<const EFI_DEVICE_PATH_PROTOCOL*>{nullptr, nullptr}));
}

// The handler's connect bit is part of operation 0x0F, so the empty log comes from the argument
// check and not from a failed selection.
TEST_F(RegistryTest, NoFileAndNoBufferIsRefusedBeforeAnyHandler) {
  SecurityHandlerRegister(Handler<0>, SECURITY_OP_CONNECT_POLICY);
  EXPECT_EQ(SecurityHandlerDispatch(0x0F, 0, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gCalls.empty());
}

// second is what Handler<1> returns, expected what the dispatch returns, and calls the handler
// numbers that must have run, in order.
struct ResultCase {
  const char* name;
  EFI_STATUS second;
  EFI_STATUS expected;
  std::vector<int> calls;
};

class DispatchResultTest : public RegistryTest, public ::testing::WithParamInterface<ResultCase> {};

// The configured status belongs to the middle one of three handlers. Handler<0> shows that the
// dispatch began, and Handler<2> appears in the log only if it went on past the result.
TEST_P(DispatchResultTest, FirstErrorStopsWarningsDoNot) {
  const ResultCase& c = GetParam();
  SecurityHandlerRegister(Handler<0>, SECURITY_OP_VERIFY_IMAGE);
  SecurityHandlerRegister(Handler<1>, SECURITY_OP_VERIFY_IMAGE);
  SecurityHandlerRegister(Handler<2>, SECURITY_OP_MEASURE_IMAGE);
  gResults[1] = c.second;
  EXPECT_EQ(DispatchImage(0x0F), c.expected);
  EXPECT_EQ(gCalls, c.calls);
}

// A UEFI warning has the top bit clear and so is not an error: the walk continues and the caller
// gets EFI_SUCCESS, not the warning. For an error the caller gets that exact code.
INSTANTIATE_TEST_SUITE_P(Cases, DispatchResultTest,
                         ::testing::Values(ResultCase{"Success", EFI_SUCCESS, EFI_SUCCESS, {0, 1, 2}},
                                           ResultCase{"Warning", EFI_WARN_STALE_DATA, EFI_SUCCESS, {0, 1, 2}},
                                           ResultCase{"AccessDenied", EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, {0, 1}},
                                           ResultCase{"SecurityViolation", EFI_SECURITY_VIOLATION,
                                                      EFI_SECURITY_VIOLATION, {0, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The array changes from [registering, 1] to [registering, 9, 1] while entry 0 is running. A walk
// bounded by the count of 2 it started with would run 100 and 9 and miss Handler<1>.
TEST_F(RegistryTest, HandlerRegisteredDuringDispatchRunsInTheSameDispatch) {
  SecurityHandlerRegister(RegisteringHandler, SECURITY_OP_VERIFY_IMAGE);
  SecurityHandlerRegister(Handler<1>, SECURITY_OP_MEASURE_IMAGE);
  EXPECT_EQ(DispatchImage(0x0F), EFI_SUCCESS);
  // The new handler lands before the measurement handler, after the one that registered it.
  EXPECT_EQ(gCalls, (std::vector<int>{100, 9, 1}));
}

TEST_F(RegistryTest, SeventeenthRegisteredDuringADispatchRunsInIt) {
  // The registering handler is the sixteenth entry: its registration grows (and moves) the array
  // while the dispatch is walking it.
  for (int i = 0; i < 15; i++) SecurityHandlerRegister(kHandlers[i % 8], SECURITY_OP_VERIFY_IMAGE);
  SecurityHandlerRegister(RegisteringHandler, SECURITY_OP_VERIFY_IMAGE);
  // Both outputs are optional. The pointer is kept for the address comparison after the dispatch
  // and must not be read then, because the growth replaces the array.
  const ImageSecurityDxe::SECURITY_HANDLER_ENTRY* before = SecurityHandlerEntries(nullptr, nullptr);
  EXPECT_EQ(DispatchImage(0x0F), EFI_SUCCESS);
  UINT32 count = 0, capacity = 0;
  EXPECT_NE(SecurityHandlerEntries(&count, &capacity), before);
  EXPECT_EQ(count, 17u);
  EXPECT_EQ(capacity, 32u);
  std::vector<int> expected;
  // Fifteen calls numbered 0 to 7 and then 0 to 6, followed by the registering handler and the one
  // it added.
  for (int i = 0; i < 15; i++) expected.push_back(i % 8);
  expected.push_back(100);
  expected.push_back(9);
  EXPECT_EQ(gCalls, expected);
}

// One function is registered under three operations. The 0x0F dispatch with a buffer reaches the
// verify and measure entries, the 0x10 dispatch without one reaches the authentication-state
// entry, giving records 0 and 1 for the first and record 2 for the second.
TEST_F(RegistryTest, HandlersGetTheCallersArgumentsUnchanged) {
  SecurityHandlerRegister(RecordingHandler, SECURITY_OP_VERIFY_IMAGE);
  SecurityHandlerRegister(RecordingHandler, SECURITY_OP_AUTHENTICATION_STATE);
  SecurityHandlerRegister(RecordingHandler, SECURITY_OP_MEASURE_IMAGE);
  // The status is nonzero and BootPolicy is TRUE, so a dropped or defaulted argument would show.
  EXPECT_EQ(SecurityHandlerDispatch(0x0F, 0x5A5A0003, Path(), image_.data(), image_.size(), TRUE), EFI_SUCCESS);
  EXPECT_EQ(SecurityHandlerDispatch(0x10, 0x00000002, Path(), nullptr, 0, FALSE), EFI_SUCCESS);
  ASSERT_EQ(gArguments.size(), 3u);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gArguments[i].AuthenticationStatus, 0x5A5A0003u);
    EXPECT_EQ(gArguments[i].File, Path());
    EXPECT_EQ(gArguments[i].FileBuffer, image_.data());
    EXPECT_EQ(gArguments[i].FileSize, image_.size());
    EXPECT_EQ(gArguments[i].BootPolicy, TRUE);
  }
  EXPECT_EQ(gArguments[2].AuthenticationStatus, 0x00000002u);
  EXPECT_EQ(gArguments[2].File, Path());
  EXPECT_EQ(gArguments[2].FileBuffer, nullptr);
  EXPECT_EQ(gArguments[2].FileSize, 0u);
  EXPECT_EQ(gArguments[2].BootPolicy, FALSE);
}

// Through the architecture protocols: the authentication state is handed on as the core gave it;
// an image load carries no authentication status.
TEST_F(RegistryTest, ArchitectureProtocolsHandOnTheirArguments) {
  // Starting first puts the driver's own handlers in the registry. They run alongside the
  // recording ones but leave nothing in gArguments, hence two records and not more.
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  SecurityHandlerRegister(RecordingHandler, SECURITY_OP_AUTHENTICATION_STATE);
  SecurityHandlerRegister(RecordingHandler, SECURITY_OP_VERIFY_IMAGE);
  EXPECT_EQ(ImageSecurityDxe::FileAuthenticationState(nullptr, 0x80000007, Path()), EFI_SUCCESS);
  // The verify entry needs a buffer and so is not selected by the call above; this call produces
  // the second record.
  EXPECT_EQ(ImageSecurityDxe::FileAuthentication(nullptr, nullptr, image_.data(), image_.size(), TRUE), EFI_SUCCESS);
  ASSERT_EQ(gArguments.size(), 2u);
  EXPECT_EQ(gArguments[0].AuthenticationStatus, 0x80000007u);
  EXPECT_EQ(gArguments[0].File, Path());
  EXPECT_EQ(gArguments[0].FileBuffer, nullptr);
  EXPECT_EQ(gArguments[1].AuthenticationStatus, 0u);
  EXPECT_EQ(gArguments[1].File, nullptr);
  EXPECT_EQ(gArguments[1].FileBuffer, image_.data());
  EXPECT_EQ(gArguments[1].FileSize, image_.size());
  EXPECT_EQ(gArguments[1].BootPolicy, TRUE);
}

// Registration does not look for an existing entry, so a caller that registers twice gets two
// calls per dispatch.
TEST_F(RegistryTest, SameHandlerRegisteredTwiceRunsTwice) {
  SecurityHandlerRegister(Handler<0>, SECURITY_OP_VERIFY_IMAGE);
  SecurityHandlerRegister(Handler<0>, SECURITY_OP_VERIFY_IMAGE);
  EXPECT_EQ(DispatchImage(0x0F), EFI_SUCCESS);
  EXPECT_EQ(gCalls, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace isdtest
