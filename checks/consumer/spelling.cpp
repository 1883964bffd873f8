// The headers as <callbackmanager/...>, beside main.cpp's <CallbackManager.h>:
// both spellings reach the same headers through the include path the
// package gives, in one program.
#include <callbackmanager/CallbackManager.h>
#include <callbackmanager/ClientWatch.h>
#include <callbackmanager/version.h>

#include "spelling.h"

static_assert(CALLBACKMANAGER_VERSION_MAJOR >= 1, "callbackmanager/version.h is the package's");

int countClients(CallbackManager& manager) {
  return static_cast<int>(manager.getCounts().clients);
}
