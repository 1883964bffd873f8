/*
 * Rebuilds the registry's lists and bindings from outside, using its public lookups and the log
 * lines they emit. Each lookup is followed by taking its lines, so every line belongs to the call
 * just made.
 */
#include "RegistryFixture.h"

#include <algorithm>
#include <string>

#include "LogTexts.h"

namespace testsupport {

// Type 1 listing 3 and 5, with 3 bound to 100, prints as `lists{ 1:[ 3 5 ] } bindings{ 3->100 }`.
std::ostream& operator<<(std::ostream& os, const Observed& observed) {
  os << "lists{";
  for (const auto& [type, ids] : observed.lists) {
    os << " " << type << ":[";
    for (int32_t id : ids) os << " " << id;
    os << " ]";
  }
  os << " } bindings{";
  for (const auto& [id, pid] : observed.bindings) os << " " << id << "->" << pid;
  return os << " }";
}

namespace {

// The number that follows `lead` at the start of `message`, if it starts so.
bool trailingNumber(const std::string& message, const std::string& lead, int32_t* value) {
  // Matches only at position 0. A number must follow the lead, as `stol` throws otherwise; text
  // after the digits is ignored.
  if (message.rfind(lead, 0) != 0) return false;
  *value = static_cast<int32_t>(std::stol(message.substr(lead.size())));
  return true;
}

}  // namespace

Observed RegistryTest::observe(std::initializer_list<int32_t> types,
                               std::initializer_list<int32_t> ids) {
  EXPECT_THAT(takeLines(), ::testing::IsEmpty()) << "lines left unchecked before observe()";
  Observed out;

  for (int32_t id : ids) {
    Handle handler;
    const int32_t status = manager.getCallbackHandler(id, handler);
    const auto lines = takeLines();
    int32_t pid = 0;
    // The lookup yields a handler, not a PID, so the PID is found by pointer in `clients`. If
    // several PIDs share a handler, the highest wins.
    if (status == 0 || (lines.size() == 1 && lines[0].message == logtext::kNullHandler)) {
      for (const auto& [registered, h] : clients) {
        if (h.get() == handler.get()) out.bindings[id] = registered;
      }
    } else if (lines.size() == 1 &&
               trailingNumber(lines[0].message, logtext::kNoHandlerForPidLead, &pid)) {
      // No handler to match here; the log line alone names the PID.
      out.bindings[id] = pid;
    }
  }

  for (int32_t type : types) {
    CallbackHandlerSet found;
    EXPECT_EQ(manager.findCallbackHandlers(type, found), 0);
    const auto lines = takeLines();
    // Leaves the type absent, whereas an existing list with nothing in it gets an empty entry
    // below.
    if (lines.size() == 1 && lines[0].priority == kWarn) continue;  // no list
    std::vector<int32_t>& list = out.lists[type];
    for (const auto& [id, handler] : found) list.push_back(id);
    for (const auto& line : lines) {
      int32_t value = 0;
      // IDs the lookup skipped appear only in its log. Finding 3 and 7 with a line naming 5 gives
      // 3, 5, 7 after the sort.
      if (trailingNumber(line.message, logtext::kNoPidForObjectLead, &value)) list.push_back(value);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

}  // namespace testsupport
