// TPLs, events, timers and the virtual clock.
#include <algorithm>

#include "emulator/core/State.h"

namespace emu {
namespace {

// Virtual time, the current TPL and the pending notifications all live in State, and the services
// here move an event between them. Signalling sets an event's flag and, for notify-signal types,
// puts it in the queue of its notify TPL; Dispatch later empties the queues from the highest level
// down to the TPL it was asked for. Timers enter the same path when the clock passes their
// deadline: AdvanceClock dispatches after each one, PassTime leaves them queued. Closed events are
// marked dead but stay allocated, so handles are looked up through FindEvent before use.
constexpr UINT32 kGenericEventBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

// The two special types carry bits of their own and are taken only whole; every other type is
// built from the generic bits.
bool DefinedEventType(UINT32 type) {
  // 0x201 passes by equality although bit 0x1 is not generic; 0x80000200 (timer with
  // notify-signal) passes the mask.
  return type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE ||
         (type & ~kGenericEventBits) == 0;
}
constexpr uint64_t kWaitPollNs = 1000000;            // a wait without timers re-polls every 1 ms
constexpr uint64_t kWaitLimitNs = 600ULL * 1000000000ULL;  // and gives up after 10 virtual minutes

}  // namespace

// ---- clock ----

uint64_t Emulator::NowNs() const { return s_->NowNs; }

// The strict comparison lets the earlier-created event win when deadlines are equal. Returns NULL
// when no live timer is armed.
EventObj* Emulator::State::NextTimer() const {
  EventObj* best = nullptr;
  for (auto& e : Events)
    if (e->Alive && e->TimerArmed && (!best || e->DeadlineNs < best->DeadlineNs)) best = e.get();
  return best;
}

// A periodic timer that falls due several times is signalled each time, but SignalOne merges the
// repeats while the flag is set. With a 10 ms period first due at 10 ms, passing 25 ms from 0
// signals at 10 and 20, leaves the deadline at 30 and queues one notification.
void Emulator::State::PassTime(uint64_t ns) {
  const uint64_t target = NowNs + ns;
  for (EventObj* e = NextTimer(); e && e->DeadlineNs <= target; e = NextTimer()) {
    NowNs = std::max(NowNs, e->DeadlineNs);
    if (e->PeriodNs)
      e->DeadlineNs += e->PeriodNs;
    else
      e->TimerArmed = false;
    SignalInternal(e);
  }
  NowNs = std::max(NowNs, target);
  for (auto& [id, observer] : ClockObservers) observer(NowNs);
}

void Emulator::PassTime(uint64_t ns) { s_->PassTime(ns); }

std::optional<uint64_t> Emulator::NextTimerDeadlineNs() const {
  const EventObj* e = s_->NextTimer();
  return e ? std::optional<uint64_t>(e->DeadlineNs) : std::nullopt;
}

void Emulator::AdvanceClock(uint64_t ns) {
  auto& s = *s_;
  const uint64_t target = s.NowNs + ns;
  // The next timer is looked up afresh each round, because a notification may arm, cancel or close
  // timers.
  for (EventObj* e = s.NextTimer(); e && e->DeadlineNs <= target; e = s.NextTimer()) {
    s.NowNs = std::max(s.NowNs, e->DeadlineNs);
    // Rearming comes before dispatching, so a SetTimer call made by the notification is not
    // overwritten.
    if (e->PeriodNs)
      e->DeadlineNs += e->PeriodNs;
    else
      e->TimerArmed = false;
    s.SignalInternal(e);
    s.DispatchAboveCurrent();
  }
  // From 0, an advance of 100 with a timer at 40 whose notification spends 80 ends at 120; the
  // clock never steps back to 100.
  s.NowNs = std::max(s.NowNs, target);  // notifications may have spent time of their own
  for (auto& [id, observer] : s.ClockObservers) observer(s.NowNs);
}

int Emulator::AddClockObserver(std::function<void(uint64_t)> observer) {
  int id = s_->NextObserver++;
  s_->ClockObservers[id] = std::move(observer);
  return id;
}
void Emulator::RemoveClockObserver(int id) { s_->ClockObservers.erase(id); }

// ---- TPL ----

EFI_TPL Emulator::CurrentTpl() const { return s_->Tpl; }

// A bad request is reported, then clamped so that the TPL never drops here: at 16, asking for 8
// leaves 16, and asking for 40 gives 31. No dispatch is needed, since raising uncovers no queue.
EFI_TPL Emulator::RaiseTPL(EFI_TPL newTpl) {
  auto& s = *s_;
  const EFI_TPL old = s.Tpl;
  size_t t = s.Begin("RaiseTPL", std::to_string(newTpl));
  if (newTpl < old) s.Violation("RaiseTPL", "to " + std::to_string(newTpl) + " below the current " + std::to_string(old));
  if (newTpl > TPL_HIGH_LEVEL) s.Violation("RaiseTPL", "to " + std::to_string(newTpl) + " above TPL_HIGH_LEVEL");
  s.Tpl = std::min<EFI_TPL>(std::max(newTpl, old), TPL_HIGH_LEVEL);
  s.End(t, EFI_SUCCESS, "old " + std::to_string(old));
  return old;
}

void Emulator::RestoreTPL(EFI_TPL oldTpl) {
  auto& s = *s_;
  size_t t = s.Begin("RestoreTPL", std::to_string(oldTpl));
  // The trace entry is closed before Dispatch, so that the notifications' own records follow it.
  s.End(t, EFI_SUCCESS);
  if (oldTpl > s.Tpl)
    s.Violation("RestoreTPL", "to " + std::to_string(oldTpl) + " above the current " + std::to_string(s.Tpl));
  // Dispatch does the actual lowering, after running what was queued above the new level.
  s.Dispatch(std::min<EFI_TPL>(oldTpl, TPL_HIGH_LEVEL));
}

// "notify <group or event #n> TPL <n>", for the timeline.
static std::string NotificationLabel(const EventObj& e) {
  return "notify " + (e.HasGroup ? GuidName(e.Group) : "event #" + std::to_string(e.Number)) + " TPL " +
         std::to_string(e.NotifyTpl);
}

void Emulator::State::Dispatch(EFI_TPL newTpl) {
  for (;;) {
    EFI_TPL level = TPL_HIGH_LEVEL;
    while (level > newTpl && Queues[level].empty()) --level;
    if (level <= newTpl) break;
    Tpl = level;
    while (!Queues[level].empty()) {
      EventObj* e = Queues[level].front();
      Queues[level].pop_front();
      e->Queued = false;
      // A signal event is ready to be signalled again once its notification starts.
      if (e->Type & EVT_NOTIFY_SIGNAL) e->Signaled = false;
      const EFI_HANDLE caller = Owner;
      Owner = e->Owner;
      const size_t span = Timeline.Enabled() ? Timeline.Begin(e->Owner, NotificationLabel(*e), timeline::Notify)
                                             : timeline::kNone;
      if (CallCheck) {
        RefusedCall = CallCheck("event #" + std::to_string(e->Number) + "'s notify function",
                                reinterpret_cast<const void*>(e->Notify));
        if (!RefusedCall.empty()) PlatformHalt(RefusedCall.c_str());
      }
      e->Notify(e, e->Context);
      Timeline.End(span);
      Owner = caller;
      Tpl = level;
    }
  }
  Tpl = newTpl;
}

// ---- events ----

EventObj* Emulator::State::FindEvent(EFI_EVENT e) const {
  // Set membership is tested before the cast, so an arbitrary pointer is never dereferenced. A
  // closed event is still in the set and is rejected by its Alive flag.
  if (!e || !EventSet.count(e)) return nullptr;
  auto* obj = static_cast<EventObj*>(e);
  return obj->Alive ? obj : nullptr;
}

// The Queued flag keeps an event in its queue at most once; within a level the order is first in,
// first out.
void Emulator::State::Queue(EventObj* e) {
  if (e->Queued || !e->Notify) return;
  Queues[e->NotifyTpl].push_back(e);
  e->Queued = true;
}

// Signalling an already signalled event does nothing. A notify-wait event only gets its flag here;
// its notification is queued by CheckEventInternal.
void Emulator::State::SignalOne(EventObj* e) {
  if (e->Signaled) return;
  e->Signaled = true;
  if (e->Type & EVT_NOTIFY_SIGNAL) Queue(e);
}

// Members are only marked and queued, in creation order. No notification runs inside the loop,
// where creating an event would grow Events during the iteration.
void Emulator::State::SignalGroupMembers(const EFI_GUID& group) {
  for (auto& e : Events)
    if (e->Alive && e->HasGroup && GuidEqual(e->Group, group)) SignalOne(e.get());
}

// Signalling one member of a group signals the whole group.
void Emulator::State::SignalInternal(EventObj* e) {
  if (e->HasGroup)
    SignalGroupMembers(e->Group);
  else
    SignalOne(e);
}

void Emulator::State::RemoveFromQueue(EventObj* e) {
  if (!e->Queued) return;
  auto& q = Queues[e->NotifyTpl];
  q.erase(std::remove(q.begin(), q.end(), e), q.end());
  e->Queued = false;
}

bool Emulator::IsEvent(EFI_EVENT event) const { return s_->FindEvent(event) != nullptr; }

size_t Emulator::PendingNotifications() const {
  size_t n = 0;
  for (auto& q : s_->Queues) n += q.size();
  return n;
}

EFI_STATUS Emulator::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                 VOID* notifyContext, EFI_EVENT* event) {
  return CreateEventEx(type, notifyTpl, notifyFunction, notifyContext, nullptr, event);
}

EFI_STATUS Emulator::CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                   const VOID* notifyContext, const EFI_GUID* eventGroup, EFI_EVENT* event) {
  auto& s = *s_;
  size_t t = s.Begin(eventGroup ? "CreateEventEx" : "CreateEvent",
                     Hex(type) + " tpl=" + std::to_string(notifyTpl) + (eventGroup ? " group=" + s.G(eventGroup) : ""));
  s.CheckTpl("CreateEvent", TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  const bool special = type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  // Without a notify bit, the function and TPL arguments are neither checked nor kept.
  const bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  // The upper TPL bound keeps NotifyTpl within the queues Dispatch scans. The special types refuse
  // a caller's group because they are given a fixed one below.
  if (!event || !DefinedEventType(type) ||
      ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT)) || (eventGroup && special) ||
      (notifies && (!notifyFunction || notifyTpl <= TPL_APPLICATION || notifyTpl > TPL_HIGH_LEVEL))) {
    status = EFI_INVALID_PARAMETER;
  } else {
    auto e = std::make_unique<EventObj>();
    e->Number = s.NextEventNumber++;
    e->Type = type;
    e->NotifyTpl = notifies ? notifyTpl : TPL_APPLICATION;
    e->Notify = notifies ? notifyFunction : nullptr;
    e->Context = const_cast<VOID*>(notifyContext);
    e->Owner = s.Owner;
    if (eventGroup) {
      // Through these groups the special types are reached by the same group signal as events
      // created with an explicit group.
      e->HasGroup = true;
      e->Group = *eventGroup;
    } else if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
      e->HasGroup = true;
      e->Group = kExitBootServicesEventGroupGuid;
    } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
      e->HasGroup = true;
      e->Group = kVirtualAddressChangeEventGroupGuid;
    }
    *event = e.get();
    // The raw pointer is registered before the move, which empties e.
    s.EventSet.insert(e.get());
    s.Events.push_back(std::move(e));
  }
  s.End(t, status, status == EFI_SUCCESS ? "event " + std::to_string(static_cast<EventObj*>(*event)->Number) : "");
  return status;
}

EFI_STATUS Emulator::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  auto& s = *s_;
  size_t t = s.Begin("SetTimer", std::to_string(static_cast<int>(type)) + " " + std::to_string(triggerTime));
  s.CheckTpl("SetTimer", TPL_HIGH_LEVEL);
  EventObj* e = s.FindEvent(event);
  EFI_STATUS status = EFI_SUCCESS;
  if (!e || !(e->Type & EVT_TIMER) || type > TimerRelative) {
    status = EFI_INVALID_PARAMETER;
  } else if (type == TimerCancel) {
    // Cancelling stops future expiries only; a signal or queued notification already produced
    // stays.
    e->TimerArmed = false;
  } else {
    // Trigger times are in 100 ns units, so 10000 is 1 ms. A periodic timer of 0 fires every
    // kTimerTickNs, since PeriodNs 0 marks a one-shot timer; a relative time of 0 is due at the
    // next clock movement.
    const uint64_t ns = triggerTime * 100;
    e->TimerArmed = true;
    e->DeadlineNs = s.NowNs + ns;
    e->PeriodNs = type == TimerPeriodic ? (ns ? ns : kTimerTickNs) : 0;
  }
  s.End(t, status);
  return status;
}

// An unsignalled notify-wait event gets its notification run first, which may signal it. That
// happens at once only if its TPL is above the current one; otherwise it stays queued. Success
// consumes the signal.
EFI_STATUS Emulator::State::CheckEventInternal(EventObj* e) {
  if (!e->Signaled && (e->Type & EVT_NOTIFY_WAIT)) {
    Queue(e);
    DispatchAboveCurrent();
  }
  if (e->Signaled) {
    e->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS Emulator::CheckEvent(EFI_EVENT event) {
  auto& s = *s_;
  size_t t = s.Begin("CheckEvent", "");
  s.CheckTpl("CheckEvent", TPL_NOTIFY);
  EventObj* e = s.FindEvent(event);
  // Notify-signal events cannot be polled, as Dispatch clears their flag when the notification
  // starts.
  if (!e || (e->Type & EVT_NOTIFY_SIGNAL)) {
    s.End(t, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = s.CheckEventInternal(e);
  s.End(t, status);
  return status;
}

EFI_STATUS Emulator::WaitForEvent(UINTN numberOfEvents, EFI_EVENT* events, UINTN* index) {
  auto& s = *s_;
  size_t t = s.Begin("WaitForEvent", std::to_string(numberOfEvents));
  s.CheckTplOnly("WaitForEvent", TPL_APPLICATION, true);
  if (s.Exited) s.Violation("WaitForEvent", "called after ExitBootServices");
  if (s.Tpl != TPL_APPLICATION) {
    s.End(t, EFI_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }
  if (!numberOfEvents || !events || !index) {
    s.End(t, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  uint64_t polled = 0;
  for (;;) {
    bool waitable = false;
    // Events are checked in array order, so the lowest signalled index wins and later signals stay
    // set. For an unusable event, the index reports its position.
    for (UINTN i = 0; i < numberOfEvents; ++i) {
      EventObj* e = s.FindEvent(events[i]);
      if (!e || (e->Type & EVT_NOTIFY_SIGNAL)) {
        *index = i;
        s.End(t, EFI_INVALID_PARAMETER);
        return EFI_INVALID_PARAMETER;
      }
      if (s.CheckEventInternal(e) == EFI_SUCCESS) {
        *index = i;
        s.End(t, EFI_SUCCESS, "index " + std::to_string(i));
        return EFI_SUCCESS;
      }
      waitable |= (e->Type & EVT_NOTIFY_WAIT) != 0;
    }
    // Nothing signalled yet: let virtual time pass, to the next timer when there is one.
    if (EventObj* timer = s.NextTimer()) {
      // The timer need not belong to a waited event; its notification may signal one, so the loop
      // checks again. An overdue timer still fires with an advance of 0.
      AdvanceClock(timer->DeadlineNs > s.NowNs ? timer->DeadlineNs - s.NowNs : 0);
    } else if (waitable && polled < kWaitLimitNs) {
      AdvanceClock(kWaitPollNs);
      // Only polls without an armed timer count towards the limit, which allows 600000 of them.
      polled += kWaitPollNs;
    } else {
      // With no timer and no notify-wait event left, nothing in this loop could signal the events
      // any more.
      break;
    }
  }
  s.End(t, EFI_ABORTED, "(never returns)");
  PlatformHalt("WaitForEvent on events that can never be signalled");
}

EFI_STATUS Emulator::SignalEvent(EFI_EVENT event) {
  auto& s = *s_;
  EventObj* e = s.FindEvent(event);
  size_t t = s.Begin("SignalEvent", e ? "event " + std::to_string(e->Number) : "bad-event");
  s.CheckTpl("SignalEvent", TPL_HIGH_LEVEL);
  if (!e) {
    s.End(t, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  s.End(t, EFI_SUCCESS);
  s.SignalInternal(e);
  s.DispatchAboveCurrent();
  return EFI_SUCCESS;
}

EFI_STATUS Emulator::CloseEvent(EFI_EVENT event) {
  auto& s = *s_;
  EventObj* e = s.FindEvent(event);
  size_t t = s.Begin("CloseEvent", e ? "event " + std::to_string(e->Number) : "bad-event");
  s.CheckTpl("CloseEvent", TPL_NOTIFY);
  if (!e) {
    s.End(t, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // Unqueueing keeps a pending notification from running after the close. The object itself stays,
  // since an event may be closed from its own notification.
  s.RemoveFromQueue(e);
  e->TimerArmed = false;
  e->Alive = false;
  // Protocol notifications made with this event go with it.
  for (auto& r : s.Registrations) {
    if (!r->Alive || r->Event != e) continue;
    r->Alive = false;
    r->Queue.clear();
    auto& regs = r->Entry->Registrations;
    // The protocol entry lists registrations by raw pointer, so the dead one is taken out there
    // while its object remains in s.Registrations.
    regs.erase(std::remove(regs.begin(), regs.end(), r.get()), regs.end());
  }
  s.End(t, EFI_SUCCESS);
  return EFI_SUCCESS;
}

void Emulator::SignalEventGroup(const EFI_GUID& group) {
  auto& s = *s_;
  s.Log.Add(kind::Event, "signal group " + GuidName(group),
            {{"event", std::string("signal group")}, {"group", GuidName(group)}, {"guid", GuidToString(group)}});
  if (s.Timeline.Enabled()) s.Timeline.Instant(nullptr, "signal " + GuidName(group), "event");
  s.SignalGroupMembers(group);
  s.DispatchAboveCurrent();
}

}  // namespace emu
