// Registers a client, subscribes two objects, looks them up and checks the
// answers. Exits 0 when everything is as expected. The registry's header is
// included as <CallbackManager.h> here and as <callbackmanager/...> in
// spelling.cpp.
#include <CallbackManager.h>
#include <android/log.h>
#include <binder/IInterface.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <cstdio>

#include "spelling.h"

namespace {
struct Listener : android::IInterface {};
}  // namespace

int main() {
  CallbackManager manager(CALLBACK_MANAGE_TYPE_SERVICE);
  const android::sp<android::IInterface> listener(new Listener);
  int failures = 0;
  failures += manager.addClient(42, listener) != 0;
  failures += countClients(manager) != 1;
  failures += manager.addCallbackObject(42, 1, 0x10) != 0;
  failures += manager.addCallbackObject(42, 2, 0x10) != 0;

  CallbackHandlerSet handlers;
  failures += manager.findCallbackHandlers(0x10, handlers) != 0;
  failures += handlers.size() != 2;
  for (const auto& entry : handlers) failures += entry.second != listener;

  android::sp<android::IInterface> one;
  failures += manager.getCallbackHandler(2, one) != 0 || one != listener;
  failures += manager.removeClient(42) != 0;
  failures += manager.removeClient(42) != -1;  // logs an error line

  __android_log_print(ANDROID_LOG_WARN, "consumer", "consumer done, %d failure(s)", failures);
  std::printf("consumer: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
