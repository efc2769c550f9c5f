// How the replicator takes a failure, by the provider's error kind. A part of
// a line that has a smaller or plainer way to do its work (a block halved, a
// line written by itself, rows read one line at a time) takes that way only
// when the database refused the statement as it was; a lost connection or an
// outcome that is not known is never taken as a refusal, nor left unsaid.
#pragma once

#include <exception>

#include <replidex/NvProviders/NvProviders.h>
#include <replidex/Platform/Exceptions.h>

namespace replidex {

// The connection is gone, or a call may have done its work without saying
// so: nothing more of the run can be trusted on that connection.
inline bool EndsTheRun(const std::exception& e) {
  return dynamic_cast<const EConnectionLost*>(&e) || dynamic_cast<const EOutcomeUnknown*>(&e);
}

// Another transaction holds what the statement needs: the same statement, or
// a part of it, meets the same lock; trying it smaller gains nothing.
inline bool LockConflict(const std::exception& e) { return dynamic_cast<const ELockConflict*>(&e) != nullptr; }

// The statement was refused as it was written (by the database: a value, a
// constraint, a limit; or before it was sent: a value the client could not
// bind): a smaller or plainer statement may pass. Neither a stop that was
// asked for (EAbort) nor the kinds above.
inline bool RefusedAsWritten(const std::exception& e) {
  return !EndsTheRun(e) && !LockConflict(e) && !dynamic_cast<const EAbort*>(&e);
}

}  // namespace replidex
