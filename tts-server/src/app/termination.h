#pragma once

// The ways a signal ends the server: SIGTERM, SIGINT and SIGHUP are waited for on a thread of
// their own, which removes the server's temporary files (own_temporaries.h) and then lets the
// same signal end the process as it would have.

namespace qmtts {

// Blocks the signals in the calling thread and so in every thread started from it later:
// call it before any other thread is started. False when the waiting thread cannot start
// (the signals then keep their default action).
bool end_cleanly_on_termination();

}  // namespace qmtts
