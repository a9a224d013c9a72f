#pragma once
// A scripted PC/SC library for reader tests. It exports the SCard* calls the
// PC/SC reader loads at run time, so a test points MW_ReaderPCSC at it
// (MW_ReaderPCSC::setLibraryPath with FAKE_PCSC_LIBRARY) and plays readers,
// cards, vanishing readers and a service that stops or restarts.
//
//   fakePcscReset();
//   fakePcscSetReader("ACME Reader 00", atr, sizeof atr);   // a reader with a card
//   fakePcscQueueStatusResult(SCARD_E_UNKNOWN_READER);     // the next poll fails so
//
// Behaviour: SCardGetStatusChange answers the queued results first, in order;
// then it fills every record as pcsc-lite does (SCARD_E_UNKNOWN_READER for a name
// it does not know, SCARD_E_TIMEOUT when nothing changed). A stopped service
// answers SCARD_E_NO_SERVICE to everything; a restart invalidates every context
// handed out before (SCARD_E_INVALID_HANDLE). All calls are thread-safe.
//
// A program that loads it as libpcsclite.so.1 (a tool run by a test, through
// LD_LIBRARY_PATH) starts from its environment: FAKE_PCSC_STOPPED=1 for a stopped
// service, FAKE_PCSC_READERS="Reader A=3B8F80...;Reader B=" for readers (no ATR:
// no card).
#include <cstddef>

extern "C" {

// Back to no reader, a running service, no queued results, counters 0.
void fakePcscReset();
// Adds the reader or changes its card: atrLen 0 is an empty reader.
void fakePcscSetReader(const char* name, const unsigned char* atr, size_t atrLen);
void fakePcscRemoveReader(const char* name);
// The next SCardGetStatusChange calls answer these results, one per call. With
// removeReader set, the named reader also goes away when the result is given.
void fakePcscQueueStatusResult(long result, const char* removeReader);
void fakePcscSetServiceRunning(int running);
// The next SCardTransmit / SCardBeginTransaction calls answer these results, one per
// call (a transmission that succeeds answers 90 00; a transaction, success).
void fakePcscQueueTransmitResult(long result);
void fakePcscQueueBeginResult(long result);
// Every context established so far becomes invalid (the service restarted).
void fakePcscRestartService();
// How many SCardEstablishContext calls succeeded.
unsigned fakePcscEstablished();
// How many SCardGetStatusChange calls were made.
unsigned fakePcscStatusCalls();
}
