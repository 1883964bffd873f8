#ifndef CALLBACKMANAGER_CONSUMER_SPELLING_H
#define CALLBACKMANAGER_CONSUMER_SPELLING_H

class CallbackManager;

// Defined in spelling.cpp, which includes <callbackmanager/CallbackManager.h>.
int countClients(CallbackManager& manager);

#endif  // CALLBACKMANAGER_CONSUMER_SPELLING_H
