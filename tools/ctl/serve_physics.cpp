// tools/ctl/serve_physics.cpp: what serve shows of the physics of a run:
// the hits of each board and channel with their rates, the figures of a
// spectrum's region, a channel's last trace and what is kept beside a
// spectrum. Read-only, like the rest of serve.
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/number.h"
#include "services/services.h"
#include "services/waveforms.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"
#include "tools/ctl/region.h"
#include "tools/ctl/serve.h"
#include "tools/ctl/h5export.h"
#include "tools/ctl/spectruminfo.h"

namespace serve {

namespace {

// Compact text ending in a newline. A byte that is not UTF-8, which a spectrum name may hold, is
// replaced; with the library's default strict handler it would make dump throw instead of giving
// an answer.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The one shape of a failed answer in these functions: the HTTP status, and a body with ok false
// and the reason, so a client can test ok alone.
ControlAnswer refusal(int status, const std::string& message) {
  return {status, dump({{"ok", false}, {"message", message}})};
}

// A board has hits when any of its channels has counted one.
bool boardHasHits(const View& v, int board) {
  // Boards are numbered from 1 and channels from 0; channelHitsIndex turns the pair into a place
  // in the flat arrays of the view. The first channel with a count settles it.
  for (int ch = 0; ch < kChannelsPerBoard; ++ch)
    if (v.channelCounts[channelHitsIndex(board, ch)] != 0) return true;
  return false;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Channels                                                                  */
/* ------------------------------------------------------------------------ */

void ChannelTracker::add(const Sample& s, bool cleared) {
  // Without the array there is nothing to compare with later, so the rates drop to 0 and the
  // window is emptied. The segment numbers are kept: the next reading that has the array is taken
  // as fresh and raises them all.
  if (!s.haveChannelHits) {
    have_ = false;
    recent_.clear();
    for (double& r : rates_) r = 0;
    return;
  }
  // The caller passes cleared when it knows from elsewhere that the counters began again (a new
  // store, process or start). The first reading after a gap counts as such too, since counters_
  // then holds values from before the gap.
  const bool fresh = cleared || !have_;
  Reading now;
  now.unixMs = s.unixMs;
  for (int i = 0; i < kChannelHitsCount; ++i) {
    // The counters are 32 bits wide, so a smaller value is either a wrap or a clear, and the
    // unsigned difference tells which. From 4294967290 to 5 it is 11, a wrap, and the count is
    // carried on; from 1000 to 10 it is 4294966306, above half the range, so the counter was
    // cleared.
    const uint32_t raw = s.channelHits[i];
    // Back by up to half the range: cleared (no channel counts 2^31 hits
    // between two readings half a second apart).
    const bool back = fresh || (raw < counters_[i].last &&
                                static_cast<uint32_t>(raw - counters_[i].last) >= 0x80000000u);
    if (back) {
      counters_[i].reset(raw);
      // A new segment number marks that this counter began again, so that no rate is taken between
      // a count before the clear and one after it.
      ++segments_[i];
    } else {
      counters_[i].advance(raw);
    }
    now.counts[i] = counters_[i].total;
    now.segments[i] = segments_[i];
  }
  have_ = true;
  // The rates are worked out before now joins the window, so that a reading is compared with
  // earlier ones and not with itself.
  windowRates(&recent_, now, kChannelHitsCount, rates_);
  recent_.push_back(now);
}

std::string renderChannels(const View& v) {
  using nlohmann::json;
  json boards = json::array();
  // Without channel readings the loop does not run, and the answer carries an empty list beside
  // available false. A board that has counted nothing is left out, so a client must go by the
  // board number and not by the place in the list.
  for (int b = 1; b <= kBoardCount && v.haveChannels; ++b) {
    if (!boardHasHits(v, b)) continue;
    json hits = json::array(), rates = json::array(), marks = json::array();
    double boardRate = 0;
    // The sum over the board is needed before the first channel can be marked: a channel at rate 0
    // is silent only while another one of its board still counts.
    for (int ch = 0; ch < kChannelsPerBoard; ++ch) boardRate += v.channelRates[channelHitsIndex(b, ch)];
    for (int ch = 0; ch < kChannelsPerBoard; ++ch) {
      const int i = channelHitsIndex(b, ch);
      hits.push_back(v.channelCounts[i]);
      // Rates are rounded to a tenth: 12.34 becomes 123.4, then 123, then 12.3. The marks below
      // use the unrounded rate, so a channel shown as 0 may still be live.
      rates.push_back(std::round(v.channelRates[i] * 10) / 10);
      // Dead: never a hit while the board has some; silent: none of late
      // while the board goes on.
      marks.push_back(v.channelCounts[i] == 0                    ? "dead"
                      : v.channelRates[i] == 0 && boardRate > 0 ? "silent"
                                                                : "live");
    }
    boards.push_back({{"board", b}, {"hits", hits}, {"hits_per_second", rates},
                      {"state", marks}, {"board_hits_per_second", std::round(boardRate * 10) / 10}});
  }
  json j;
  j["sampled_at"] = static_cast<double>(v.sample.unixMs) / 1000.0;
  j["available"] = v.haveChannels;
  j["hits_per_second"] = std::round(v.hitsPerSecond * 10) / 10;
  j["boards"] = boards;
  return dump(j);
}

void renderChannelMetrics(const View& v, std::string* out) {
  // Leaves out both families, headings included, when there is no reading, so that a missing array
  // does not look like counts of 0.
  if (!v.haveChannels) return;
  char line[160];
  *out += "# HELP zivida_channel_hits_total ADC hits of each board and channel (DACQ_ChannelHits), "
          "carried into 64 bits across wraps; boards with hits.\n"
          "# TYPE zivida_channel_hits_total counter\n";
  // All samples of one metric must stand together under its heading in the exposition format,
  // hence two passes over the boards instead of one that writes both values.
  for (int b = 1; b <= kBoardCount; ++b) {
    if (!boardHasHits(v, b)) continue;
    for (int ch = 0; ch < kChannelsPerBoard; ++ch) {
      // Even a 20-digit count keeps the line under 80 bytes, so snprintf does not cut it at 160.
      snprintf(line, sizeof line, "zivida_channel_hits_total{board=\"%d\",channel=\"%d\"} %" PRIu64 "\n",
               b, ch, v.channelCounts[channelHitsIndex(b, ch)]);
      *out += line;
    }
  }
  *out += "# HELP zivida_channel_hits_per_second ADC hits per second of each board and channel "
          "over the last seconds of serve's readings.\n"
          "# TYPE zivida_channel_hits_per_second gauge\n";
  for (int b = 1; b <= kBoardCount; ++b) {
    if (!boardHasHits(v, b)) continue;
    for (int ch = 0; ch < kChannelsPerBoard; ++ch) {
      snprintf(line, sizeof line, "zivida_channel_hits_per_second{board=\"%d\",channel=\"%d\"} %.1f\n",
               b, ch, v.channelRates[channelHitsIndex(b, ch)]);
      *out += line;
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Regions, traces, what is kept beside a spectrum                           */
/* ------------------------------------------------------------------------ */

ControlAnswer answerRegion(const std::string& home, const std::string& name,
                           const std::multimap<std::string, std::string>& query) {
  // The name comes from the request: for messages it is cut to 64 bytes and escaped. The file
  // itself is opened by the full name.
  std::string shown = ctl_internal::escapeText(name.substr(0, 64).c_str());
  SpectrumFile file;
  switch (file.open(home, name)) {
    case SpectrumOpen::Ok:
      break;
    case SpectrumOpen::Missing:
      return refusal(404, "no spectrum '" + shown + "' in the run directory");
    case SpectrumOpen::NotPlain:
      return refusal(403, "spectrum '" + shown + "' is not a plain file; not read");
    case SpectrumOpen::Failed:
      return refusal(500, "spectrum '" + shown + "' cannot be read: " + strerror(errno));
  }
  // parseCellQuery would accept rebin, so it is refused first. With rebin left at its default of 1
  // each bin is exactly one cell, which the code below relies on.
  if (query.count("rebin") != 0) return refusal(400, "a region takes first and last, not rebin");
  CellQuery q;
  std::string why = parseCellQuery(query, file.cells(), &q);
  if (!why.empty()) return refusal(400, "spectrum '" + shown + "': " + why);
  std::vector<uint64_t> bins;
  if (!file.readBins(q, &bins)) return refusal(500, "spectrum '" + shown + "' cannot be read");
  // Narrowing loses nothing here: a bin of one cell holds a single 32-bit count. The vector is not
  // empty either, because parseCellQuery lets no first above last through, so size minus 1 cannot
  // wrap.
  std::vector<uint32_t> cells(bins.begin(), bins.end());
  // The region's own cells, numbered from 0, then moved to the spectrum's
  // numbers (no figure but the positions depends on where the region lies).
  RegionFigures r;
  if (!regionCompute(cells.data(), static_cast<uint32_t>(cells.size()), 0,
                     static_cast<uint32_t>(cells.size() - 1), &r, &why))
    return refusal(400, "spectrum '" + shown + "': " + why);
  // For a region from 1000 to 1099 the figures were worked out over cells 0 to 99, so a centroid
  // of 42.5 becomes 1042.5. This has to come before regionJson, which is given the finished
  // positions.
  r.first = static_cast<uint32_t>(q.first);
  r.last = static_cast<uint32_t>(q.last);
  r.centroid += static_cast<double>(q.first);
  r.peakCell += static_cast<double>(q.first);
  const SpectrumInfo info = spectrumInfoReadIn(home, name);
  // A spectrum without a calibration passes offset 0 and gain 0.
  std::string body = regionJson(r, info.calibrated ? info.calOffset : 0, info.calibrated ? info.calGain : 0);
  // Puts ok and the name right after the opening brace of the text that regionJson made, so that
  // text must start with the brace and hold at least one member, or the comma would be left
  // hanging.
  body.insert(1, "\"ok\": true, \"name\": " + nlohmann::json(name).dump() + ", ");
  return {200, body + "\n"};
}

ControlAnswer answerTrace(const std::string& home, const std::string& boardText,
                          const std::string& channelText) {
  uint64_t board = 0, channel = 0;
  // Both parts are checked against their ranges before the casts to int below. Text that is no
  // number in range is answered 404, as a path that does not exist.
  if (!parseUnsigned(boardText, 1, kBoardCount, &board) ||
      !parseUnsigned(channelText, 0, kChannelsPerBoard - 1, &channel))
    return refusal(404, "a trace is /api/traces/BOARD/CHANNEL: board 1 to 8, channel 0 to 15");
  Waveform w;
  std::string why;
  int rc = waveformReadIn(home, static_cast<int>(board), static_cast<int>(channel), &w, &why);
  // A negative result is a failure, with why as its text. 1 means that w holds a trace; otherwise
  // the answer is still 200, with available false and no trace fields.
  if (rc < 0) return refusal(500, why);
  nlohmann::json j;
  j["ok"] = true;
  j["board"] = board;
  j["channel"] = channel;
  j["available"] = rc == 1;
  if (rc == 1) {
    j["timestamp"] = w.timestamp;
    j["trailer1"] = w.trailer1;
    j["trailer2"] = w.trailer2;
    j["trace_samples"] = w.traceSamples;
    // Nanoseconds to seconds: 1500000000 gives 1.5.
    j["captured_at"] = static_cast<double>(w.capturedNs) / 1e9;
    j["samples"] = w.samples;
  }
  return {200, dump(j)};
}

ControlAnswer answerSpectrumInfo(const std::string& home, const std::string& name) {
  SpectrumFile file;
  std::string shown = ctl_internal::escapeText(name.substr(0, 64).c_str());
  // Opening the file gives its cell count and also keeps the answer to plain spectra. Unlike
  // answerRegion, every reason for not opening it is answered 404.
  if (file.open(home, name) != SpectrumOpen::Ok) return refusal(404, "no spectrum '" + shown + "' to read");
  const SpectrumInfo info = spectrumInfoReadIn(home, name);
  nlohmann::json j;
  j["ok"] = true;
  j["name"] = name;
  j["cells"] = file.cells();
  // Each of the three parts is null when the spectrum has none, so that the keys are there in
  // every answer.
  j["calibration"] = info.calibrated ? nlohmann::json({{"offset", info.calOffset}, {"gain", info.calGain}})
                                     : nlohmann::json(nullptr);
  j["definition"] = info.defined ? nlohmann::json({{"group", info.group}, {"item", info.item},
                                                   {"offset", info.offset}, {"shift", info.shift}})
                                 : nlohmann::json(nullptr);
  j["source"] = info.sourced ? nlohmann::json({{"board", info.board}, {"channel", info.channel},
                                               {"value", info.value}})
                             : nlohmann::json(nullptr);
  return {200, dump(j)};
}

}  // namespace serve

namespace serve {

/* ------------------------------------------------------------------------ */
/* Export and a channel's spectrum                                           */
/* ------------------------------------------------------------------------ */

ControlAnswer exportSpectra(const std::string& home, int64_t runNumber, std::string* bytes) {
  // An unset or empty TMPDIR falls back to /tmp. The file is written into a directory made for
  // this one call, so exports running at once do not share a path.
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zivida-export-XXXXXX";
  // mkdtemp writes the name it chose over the X's, so it needs a writable copy with its own
  // terminating NUL.
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) return refusal(500, std::string("no room for the export: ") + strerror(errno));
  const std::string path = std::string(dir.data()) + "/spectra.h5";
  size_t written = 0;
  std::string why;
  ControlAnswer a{200, ""};
  // The caller must look at the status before using bytes: they are left untouched when the
  // writing fails, and may hold only part of the file when reading it back fails.
  if (spectraWriteH5(home, path, runNumber, &written, &why) != 0) {
    a = refusal(500, why);
  } else {
    FILE* f = fopen(path.c_str(), "rbe");
    bytes->clear();
    char chunk[65536];
    size_t n;
    while (f != nullptr && (n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes->append(chunk, n);
    if (f == nullptr || ferror(f)) a = refusal(500, "the export cannot be read back");
    if (f != nullptr) fclose(f);
  }
  // Reached after success and failure alike. The file goes first, because rmdir removes only an
  // empty directory.
  unlink(path.c_str());
  rmdir(dir.data());
  return a;
}

ControlAnswer addChannelSpectrum(const std::string& bodyText, double timeoutS,
                                 const std::atomic<bool>* cancel) {
  using nlohmann::json;
  using namespace ctl_internal;
  // Parsing with exceptions turned off gives a discarded value for bad text, which is answered 422
  // like a body that is no object.
  json body = json::parse(bodyText, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return refusal(422, "the body must be a JSON object");
  // The body as the options of zivida-ctl spectrum add, which does the rest.
  Context ctx;
  ctx.timeoutS = timeoutS;
  Args args = {"add"};
  struct Field {
    const char* key;
    OptionBit bit;
  };
  static const Field kFields[] = {{"board", kOptBoard}, {"channel", kOptChannel}, {"trailer", kOptTrailer},
                                  {"shift", kOptShift}, {"calibration", kOptCalibration}};
  for (const Field& f : kFields) {
    if (!body.contains(f.key)) continue;
    const json& v = body[f.key];
    // A negative number or a fraction is refused here; the range of a value is not checked in this
    // loop. Text is passed on as it stands and a number as its decimal digits.
    if (!(v.is_number_unsigned() || v.is_string())) return refusal(422, std::string(f.key) + ": a number or text");
    ctx.optionsSeen |= f.bit;
    // An option's slot in values is the position of its bit: a bit of value 8 goes to slot 3. The
    // bit must be set in optionsSeen as well, to mark the option as given.
    ctx.values[__builtin_ctz(f.bit)] = v.is_string() ? v.get<std::string>() : std::to_string(v.get<uint64_t>());
  }
  // Apart from the table because the cell count is kept as a number in fields of its own; text is
  // not taken for it.
  if (body.contains("cells")) {
    if (!body["cells"].is_number_unsigned()) return refusal(422, "cells: a number of cells");
    ctx.cellCountGiven = true;
    ctx.cellCount = body["cells"].get<uint64_t>();
    ctx.optionsSeen |= kOptCells;
  }
  if (body.contains("name")) {
    if (!body["name"].is_string()) return refusal(422, "name: a spectrum name");
    args.push_back(body["name"].get<std::string>());
  }
  const Command* cmd = findCommand("spectrum");
  Capture capture;
  // The capture has to exist before spectrumAdd runs, and cancel has to be set by then: the
  // message and the flags read below come from it.
  capture.cancel = cancel;
  int rc = cmd == nullptr ? kCtlFailed : spectrumAdd(ctx, *cmd, args);
  std::string message = capture.errors;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  if (rc == kCtlOk) {
    // args holds a second entry only when the body gave a name. Otherwise the name is rebuilt from
    // the options: board 2, channel 5 and trailer 2 give B2C5T2, and without trailer 2 it is B2C5.
    std::string name = args.size() == 2 ? args[1]
                                        : "B" + ctx.value(kOptBoard) + "C" + ctx.value(kOptChannel) +
                                              (ctx.value(kOptTrailer) == "2" ? "T2" : "");
    return {200, dump({{"ok", true}, {"name", name},
                       {"message", "spectrum " + name + " of board " + ctx.value(kOptBoard) + " channel " +
                                       ctx.value(kOptChannel) + " created and defined"}})};
  }
  // The order matters: the exit codes with a meaning of their own come first, then a timeout, then
  // an answer that said no (409, with its own reason if it gave one). What is left is 500.
  if (rc == kCtlUsage) return refusal(422, message.empty() ? "refused" : message);
  if (rc == kCtlNoProgram) return refusal(503, message.empty() ? "no zivida-dacq runs here" : message);
  if (capture.timedOut) return refusal(504, message.empty() ? "no answer in time" : message);
  if (capture.answered && !capture.ok) return refusal(409, capture.failure.empty() ? message : capture.failure);
  return refusal(500, message.empty() ? "failed" : message);
}

}  // namespace serve
