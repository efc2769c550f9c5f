// What `replidex serve` shows: the health of every configuration of a store,
// collected now and then, as the Prometheus text format, the status documents,
// a health summary and a small HTML page.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "Monitor.h"

namespace replidex::cli {

// One configuration as the last collection found it.
struct TServedConfiguration {
  std::string name;
  std::string error;   // why the configuration could not be read; empty when it was
  int exitStatus = 0;  // as `status` would end: 0, 1, or that of the error (5, 3)
  THealth health;
  std::string statusJson;  // the document of `status --json` (one line)
};

struct TServeSnapshot {
  std::string store;  // "file /x/replidex.ini" or "the per-user store"
  std::time_t generated = 0;
  double seconds = 0;      // how long the collection took
  int interval = 0;        // seconds between collections
  std::string storeError;  // the store itself could not be read
  std::vector<TServedConfiguration> configurations;
};

// The Prometheus text format (version 0.0.4).
std::string MetricsText(const TServeSnapshot& s);
// The health as text: one line per configuration; `status` is set to the HTTP
// status (200 healthy, 503 attention, 500 a configuration cannot be read).
// `only`: one configuration (by name, ignoring case); false when there is none.
bool HealthText(const TServeSnapshot& s, const std::string& only, std::string& text, int& status);
// The status document of one configuration, or (`only` empty) the list of them.
bool StatusJsonOf(const TServeSnapshot& s, const std::string& only, std::string& json);
// The page: every configuration with its health, pending lines, last run and
// open conflicts, refreshed by the browser every `interval` seconds.
std::string PageHtml(const TServeSnapshot& s);

}  // namespace replidex::cli
