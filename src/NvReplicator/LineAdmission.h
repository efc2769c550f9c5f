// The check of every RPL$LOG row before anything of it is used: a row is
// admitted only when each of its fields is exactly what the capture trigger
// of its table (or the wrapper of its procedure) writes, in the catalogues of
// both databases. What it reads of a catalogue is read once per run.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include <replidex/NvProviders/NvProviders.h>
#include <replidex/NvReplicator/LineCheck.h>

namespace replidex {

class TNvLineAdmission {
 public:
  // Gives a closed query on the local (true) or the remote database, on
  // which the admission sets a text and parameters and runs it.
  using TCatalogue = std::function<TNvQuery*(bool local)>;
  explicit TNvLineAdmission(TCatalogue catalogue);

  // Forgets what was read of both catalogues, which may have changed since.
  // `localCharSet` and `remoteCharSet`: the connections' character sets.
  void Reset(const std::string& localCharSet, const std::string& remoteCharSet);
  // Checks a row of the local (true) or the remote database.
  TNvAdmission Admit(const TNvLogRow& row, bool local);
  // A text that changes whenever what Admit decides for some row could: the
  // capture triggers, the wrappers and the key columns of both catalogues,
  // and the connections' character sets.
  std::string Fingerprint();

 private:
  struct TSide {
    bool read = false;
    int dialect = 3;
    TNvTextCount count = TNvTextCount::Bytes;
    // The tables with an active capture trigger, the wrapper procedures.
    std::set<std::string> captured, wrappers;
    std::map<std::string, TNvTableCapture> tables;
    std::map<std::string, TNvWrapperCapture> wrapperCaptures;
    std::string fingerprint;
  };
  TSide& Side(bool local);
  const TNvTableCapture& Table(bool local, const std::string& name);
  const TNvWrapperCapture& Wrapper(bool local, const std::string& base);
  std::string AdmitTable(const TNvLogRow& row, bool local, std::string& key);
  std::string AdmitCall(const TNvLogRow& row, bool local);

  TCatalogue catalogue_;
  std::string charsets_[2];
  TSide sides_[2];
};

}  // namespace replidex
