// The registry's log messages as the tests expect them: the text after the
// "[<method>:<line>] " prefix, without the newline. Each message is spelled
// here once.
#ifndef CALLBACKMANAGER_TESTS_LOGTEXTS_H
#define CALLBACKMANAGER_TESTS_LOGTEXTS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace testsupport {
namespace logtext {

// Leads of the messages that end in a number, for tests that parse lines.
inline const std::string kNoPidForObjectLead =
    "FATAL! Cannot find PID corresponding to callback object ID = ";
inline const std::string kNoHandlerForPidLead =
    "FATAL! Cannot find callback handler corresponding to PID = ";
inline const std::string kTypeWithoutSubscriptionsLead =
    "No callback object is registered on callback type = ";

// removeClient(), error.
inline std::string removedPidUnknown(int32_t pid) {
  return "Client PID(" + std::to_string(pid) + ") that is trying to remove does not exist!";
}
// addCallbackObject() and removeCallbackObject(), error.
inline std::string subscriberPidUnknown(int32_t pid) {
  return "Fatal! Client PID(" + std::to_string(pid) +
         ") was not found in handler map! Please check your flow!";
}
// removeCallbackObject(), warning: the ID had no binding.
inline std::string objectNotBound(int32_t id) {
  return "Object ID(" + std::to_string(id) + ") was not found in map!";
}
// removeCallbackObject(), warning: the type's list lacks the ID.
inline std::string objectNotListed(int32_t id) {
  return "Object ID(" + std::to_string(id) + ") was not found in <eType,ID list> map!";
}
// findCallbackHandlers(), warning: the type has no list (in hex, as unsigned).
inline std::string typeWithoutSubscriptions(int32_t type) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(type));
  return kTypeWithoutSubscriptionsLead + "0x" + hex;
}
// The lookups, error: a listed or asked-for ID has no binding.
inline std::string noPidForObject(int32_t id) {
  return kNoPidForObjectLead + std::to_string(id);
}
// The lookups, error: the binding names an unregistered PID.
inline std::string noHandlerForPid(int32_t pid) {
  return kNoHandlerForPidLead + std::to_string(pid);
}
// getCallbackHandler(), error: the client registered a null handler.
inline const std::string kNullHandler = "FATAL! Received handler is NULL!!?";

}  // namespace logtext
}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_LOGTEXTS_H
