// tools/ctl/alerts.cpp: the rules of the run's alerts, and the reading of
// a snapshot from the NetVar store.
#include "tools/ctl/alerts.h"

#include <cstdio>
#include <cstring>

#include "platform/json.h"
#include "platform/platform.h"
#include "services/services.h"
#include "services/settings.h"
#include "tools/ctl/ctl_internal.h"

namespace {

// Counters that count data that did not arrive: a rise in a run is an
// error. Each is a row of kCounters (its meaning is the alert's words).
constexpr int kLossCounters[] = {kStatBlocksLost, kStatOversizeEvents, kStatNoHeader,
                                 kStatCutTraces, kStatShortReads};
// Counters of a server that cannot be reached.
constexpr int kReceiverCounters[] = {kStatConnectFailures, kStatTransferTimeouts};

// Board controls that failed: the length control before a read (the read
// goes ahead: a warning), and a driver that wrote past its buffers or whose
// call never returned (the run is ended: an error).
constexpr int kControlWarnings[] = {kStatLengthControlFailures};
constexpr int kControlErrors[] = {kStatDriverOverruns, kStatDriverCallsStuck};

static_assert(kStatsCount == kNetArrayLength);

// How much counter index rose: since previous when that is a snapshot of
// the same run, else (no previous look at this run) 1 when its rate is not
// 0. A count below the previous one was cleared in between: what it holds
// now is its rise. 0: not rising.
uint32_t riseOf(const AlertSnapshot& now, const AlertSnapshot* previous, int index) {
  if (!now.haveStats) return 0;
  uint32_t c = now.stats[index];
  if (previous != nullptr && previous->haveStats && previous->runNumber == now.runNumber) {
    uint32_t p = previous->stats[index];
    return c >= p ? c - p : c;
  }
  return now.haveRates && now.rates[index] != 0 ? now.rates[index] : 0;
}

const char* meaningOf(int index) {
  const CounterRow* row = findCounter(index);
  return row != nullptr ? row->meaning : "a counter";
}

// "rose by N" against a previous look, "rises, N a second" from the rate.
std::string riseText(const AlertSnapshot* previous, const AlertSnapshot& now, uint32_t rise) {
  char text[64];
  bool sinceLook = previous != nullptr && previous->haveStats &&
                   previous->runNumber == now.runNumber;
  if (sinceLook) {
    snprintf(text, sizeof text, "rose by %u", rise);
  } else {
    snprintf(text, sizeof text, "rises, %u a second", rise);
  }
  return text;
}

}  // namespace

const char* alertLevelName(AlertLevel level) {
  return level == AlertLevel::Error ? "error" : "warning";
}

std::vector<Alert> alertsCompute(const AlertSnapshot& now, const AlertSnapshot* previous) {
  std::vector<Alert> errors, warnings;
  char line[320];
  if (!now.storeOpen) {
    errors.push_back({AlertLevel::Error, "zivida-dacq is not running: there is no NetVar store"});
    return errors;
  }
  if (!now.running) {
    if (now.pid > 0) {
      snprintf(line, sizeof line, "zivida-dacq is not running (PID_EXEC %d names no live process)",
               now.pid);
      errors.push_back({AlertLevel::Error, line});
    } else {
      errors.push_back({AlertLevel::Error, "zivida-dacq is not running"});
    }
  }
  const bool going = now.haveState && now.runState == 2;
  for (int index : kLossCounters) {
    uint32_t rise = riseOf(now, previous, index);
    if (rise == 0) continue;
    snprintf(line, sizeof line, "data lost in this run: %s (counter %d) %s", meaningOf(index),
             index, riseText(previous, now, rise).c_str());
    errors.push_back({AlertLevel::Error, line});
  }
  for (int index : kReceiverCounters) {
    uint32_t rise = riseOf(now, previous, index);
    if (rise == 0) continue;
    snprintf(line, sizeof line, "no receiver reachable: %s (counter %d) %s", meaningOf(index),
             index, riseText(previous, now, rise).c_str());
    errors.push_back({AlertLevel::Error, line});
    break;  // one alert for the receiver, from its first sign
  }
  for (int index : kControlErrors) {
    if (uint32_t rise = riseOf(now, previous, index); rise != 0) {
      snprintf(line, sizeof line, "board driver fails: %s (counter %d) %s", meaningOf(index),
               index, riseText(previous, now, rise).c_str());
      errors.push_back({AlertLevel::Error, line});
    }
  }
  for (int index : kControlWarnings) {
    if (uint32_t rise = riseOf(now, previous, index); rise != 0) {
      snprintf(line, sizeof line, "board controls fail: %s (counter %d) %s", meaningOf(index),
               index, riseText(previous, now, rise).c_str());
      warnings.push_back({AlertLevel::Warning, line});
    }
  }
  if (going && now.haveTxEnable && now.txEnable == 0) {
    warnings.push_back(
        {AlertLevel::Warning, "DACQ_TxEnable is 0 while the run goes: nothing is sent"});
  }
  if (now.scanTable == 2) {
    warnings.push_back({AlertLevel::Warning, "ScanTable is 2: the output is disabled"});
  }
  auto share = [](uint32_t used, uint32_t cap) {
    return cap == 0 ? 0.0 : static_cast<double>(used) / cap;
  };
  double entries = share(now.storeEntries, now.storeEntryCap);
  double bytes = share(now.storeBytes, now.storeByteCap);
  if (entries >= kAlertStoreFull || bytes >= kAlertStoreFull) {
    snprintf(line, sizeof line,
             "the NetVar store is nearly full (%u of %u variables, %u of %u bytes): new "
             "variables will be refused",
             now.storeEntries, now.storeEntryCap, now.storeBytes, now.storeByteCap);
    warnings.push_back({AlertLevel::Warning, line});
  }
  errors.insert(errors.end(), warnings.begin(), warnings.end());
  return errors;
}

bool alertsRead(AlertSnapshot* out) {
  *out = AlertSnapshot{};
  out->timeNs = platformNowNs();
  NetVarUsage usage;
  if (!netvarUsage(&usage)) return false;
  out->storeOpen = true;
  out->storeEntries = usage.entries;
  out->storeEntryCap = usage.entryCapacity;
  out->storeBytes = usage.bytes;
  out->storeByteCap = usage.byteCapacity;
  auto readInt = [](const char* name, int32_t* value) {
    NetVarInfo info;
    if (!netvarFind(name, &info) || info.kind != NetKind::Int) return false;
    *value = netGet(getNetIntMem(name));
    return true;
  };
  auto readArray = [](const char* name, uint32_t* values) {
    NetVarInfo info;
    if (!netvarFind(name, &info) || info.kind != NetKind::IntArray) return false;
    for (int i = 0; i < kStatsCount; ++i)
      values[i] = static_cast<uint32_t>(netGet(getNetIntArrayMem(name, i)));
    return true;
  };
  readInt(netName("PID_EXEC"), &out->pid);
  out->running = out->pid > 0 && ctl_internal::processAlive(out->pid);
  out->haveState = readInt(netName("DACQ_State"), &out->runState);
  readInt(netName("DACQ_Paused"), &out->paused);
  readInt(netName("DACQ_RunNumber"), &out->runNumber);
  out->haveTxEnable = readInt(netName("DACQ_TxEnable"), &out->txEnable);
  readInt(netName("ScanTable"), &out->scanTable);
  out->haveStats = readArray(netName("DACQ_Stats"), out->stats);
  out->haveRates = readArray(netName("DACQ_Rates"), out->rates);
  return true;
}

std::string alertsJson(const std::vector<Alert>& alerts) {
  std::string out = "[";
  for (size_t i = 0; i < alerts.size(); ++i) {
    if (i) out += ", ";
    out += "{\"level\": \"" + std::string(alertLevelName(alerts[i].level)) +
           "\", \"text\": " + jsonQuote(alerts[i].text) + "}";
  }
  return out + "]";
}
