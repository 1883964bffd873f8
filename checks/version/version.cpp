// Prints what <callbackmanager/version.h> says: "major.minor.patch number
// string".
#include <callbackmanager/version.h>

#include <cstdio>

int main() {
  std::printf("%d.%d.%d %d %s\n", CALLBACKMANAGER_VERSION_MAJOR, CALLBACKMANAGER_VERSION_MINOR,
              CALLBACKMANAGER_VERSION_PATCH, CALLBACKMANAGER_VERSION,
              CALLBACKMANAGER_VERSION_STRING);
  return 0;
}
