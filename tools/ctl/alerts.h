// tools/ctl/alerts.h: what is wrong with a run, worked out in one place.
//
// `zivida-ctl status` and `zivida-ctl serve` both show the alerts of the run
// directory they watch: loss counters rising in this run, nothing sent
// while going, output disabled, no receiver reachable, the NetVar store
// nearly full, failed board controls, zivida-dacq not running. The rules
// are one pure function (alertsCompute) from a snapshot of the NetVar
// values, and the previous snapshot for "rising", to a list of alerts, so
// the two tools can never disagree and a test drives the rules with a table.
//
// alertsRead fills a snapshot from the NetVar store of this process (the
// store must be open); serve may fill one from its own view instead.
// Neither function keeps state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"

enum class AlertLevel { Error, Warning };

struct Alert {
  AlertLevel level;
  std::string text;  // one sentence, for a person
  bool operator==(const Alert&) const = default;
};

// "error" or "warning", the level as JSON and the console name it.
const char* alertLevelName(AlertLevel level);

// The NetVar values the alerts look at, as one moment of the run directory.
// A value whose NetVar does not exist reads as "have...=false".
struct AlertSnapshot {
  int64_t timeNs = 0;          // platformNowNs() when taken
  bool storeOpen = false;      // the NetVar store exists and was read
  bool running = false;        // PID_EXEC names a live process
  int32_t pid = 0;             // PID_EXEC
  bool haveState = false;
  int32_t runState = 0;        // DACQ_State: 2 going
  int32_t paused = 0;          // DACQ_Paused
  int32_t runNumber = 0;       // DACQ_RunNumber (0 when absent)
  bool haveTxEnable = false;
  int32_t txEnable = 0;        // DACQ_TxEnable
  int32_t scanTable = 0;       // ScanTable (0 when absent)
  bool haveStats = false;      // DACQ_Stats exists
  uint32_t stats[kStatsCount] = {};  // DACQ_Stats, as the unsigned counts they are
  bool haveRates = false;      // DACQ_Rates exists
  uint32_t rates[kStatsCount] = {};
  uint32_t storeEntries = 0;   // NetVar store: entries in use ...
  uint32_t storeEntryCap = 0;  // ... of this many (0: unknown)
  uint32_t storeBytes = 0;     // data bytes in use ...
  uint32_t storeByteCap = 0;   // ... of this many
};

// The alerts of now, errors first. previous is the snapshot taken before
// (null: none); a counter "rises" when it moved since previous within the
// same run, or, without a previous snapshot of that run, when its rate is
// not 0. Pure: the same snapshots give the same list.
std::vector<Alert> alertsCompute(const AlertSnapshot& now, const AlertSnapshot* previous);

// Fills *out from the NetVar store this process has open (netvarFind never
// creates a variable). Returns false, leaving storeOpen false, when no
// store is open.
bool alertsRead(AlertSnapshot* out);

// The alerts as a JSON array of {"level", "text"}.
std::string alertsJson(const std::vector<Alert>& alerts);

// The share of the NetVar store in use from which the alert is raised.
constexpr double kAlertStoreFull = 0.9;
