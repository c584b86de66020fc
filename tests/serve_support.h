// tests/serve_support.h: what the tests of "zivida-ctl serve" share: a
// plain HTTP/1.1 client on loopback that sends any bytes (bad requests
// included) and a strict parser of the metrics text exposition format.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "platform/platform.h"

struct HttpReply {
  int status = -1;  // -1: no answer
  std::string head;  // status line and headers
  std::string body;
};

// A loopback connection to port; -1 when it cannot be made.
inline int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends raw (a whole request) to 127.0.0.1:port and reads the answer until
// the server closes the connection or timeoutMs passes.
inline HttpReply httpRaw(int port, const std::string& raw, int timeoutMs = 10000) {
  HttpReply r;
  int fd = connectTo(port);
  if (fd < 0) return r;
  for (size_t at = 0; at < raw.size();) {
    ssize_t n = send(fd, raw.data() + at, raw.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading it all
    at += static_cast<size_t>(n);
  }
  std::string all;
  int64_t deadline = platformNowNs() + int64_t{timeoutMs} * 1000000;
  char buf[65536];
  while (platformNowNs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t split = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return r;
  r.status = std::atoi(all.c_str() + 9);
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  return r;
}

inline HttpReply httpGet(int port, const std::string& target, int timeoutMs = 10000) {
  return httpRaw(port,
                 "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                 timeoutMs);
}

// The samples of a metrics text, keyed "name{label="value",...}" with the
// labels as written. Returns "" when the text follows the format: HELP and
// TYPE before a family's samples and at most once each, known types, valid
// metric and label names, label values with only \\, \" and \n escapes,
// numeric values, counters named *_total, no series twice, every line ended
// by a newline. Otherwise the first fault, with its line.
inline std::string parseExposition(const std::string& text, std::map<std::string, double>* series) {
  auto nameOk = [](const std::string& n, bool colon) {
    if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
    for (char c : n)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (colon && c == ':')))
        return false;
    return true;
  };
  std::map<std::string, std::string> types;
  std::set<std::string> helped, sampled;
  if (!text.empty() && text.back() != '\n') return "the text does not end with a newline";
  size_t at = 0;
  for (int lineNo = 1; at < text.size(); ++lineNo) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    std::string where = " (line " + std::to_string(lineNo) + ": " + line + ")";
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
        bool help = line[2] == 'H';
        size_t sp = line.find(' ', 7);
        std::string name = line.substr(7, sp == std::string::npos ? std::string::npos : sp - 7);
        if (!nameOk(name, true)) return "bad metric name" + where;
        if (sampled.count(name)) return "HELP or TYPE after the family's samples" + where;
        if (help) {
          if (!helped.insert(name).second) return "HELP twice" + where;
        } else {
          std::string type = sp == std::string::npos ? "" : line.substr(sp + 1);
          if (type != "counter" && type != "gauge" && type != "untyped" && type != "summary" &&
              type != "histogram")
            return "unknown type" + where;
          if (types.count(name)) return "TYPE twice" + where;
          types[name] = type;
        }
      }
      continue;
    }
    size_t p = 0;
    while (p < line.size() && line[p] != '{' && line[p] != ' ') ++p;
    std::string name = line.substr(0, p);
    if (!nameOk(name, true)) return "bad metric name" + where;
    if (!types.count(name)) return "sample before its TYPE" + where;
    if (types[name] == "counter" && name.size() < 6) return "short counter name" + where;
    if (types[name] == "counter" && name.compare(name.size() - 6, 6, "_total") != 0)
      return "counter not named *_total" + where;
    sampled.insert(name);
    std::string key = name;
    if (p < line.size() && line[p] == '{') {
      size_t close = p + 1;
      std::set<std::string> labelNames;
      key += '{';
      while (close < line.size() && line[close] != '}') {
        size_t eq = line.find('=', close);
        if (eq == std::string::npos) return "label without value" + where;
        std::string label = line.substr(close, eq - close);
        if (!nameOk(label, false) || !labelNames.insert(label).second) return "bad label" + where;
        if (eq + 1 >= line.size() || line[eq + 1] != '"') return "label value not quoted" + where;
        size_t q = eq + 2;
        std::string value;
        while (q < line.size() && line[q] != '"') {
          if (line[q] == '\\') {
            if (q + 1 >= line.size()) return "cut escape" + where;
            char e = line[q + 1];
            if (e != '\\' && e != '"' && e != 'n') return "bad escape" + where;
            value += e == 'n' ? '\n' : e;
            q += 2;
          } else {
            value += line[q++];
          }
        }
        if (q >= line.size()) return "unterminated label value" + where;
        key += label + "=\"" + value + "\"";
        close = q + 1;
        if (close < line.size() && line[close] == ',') {
          key += ',';
          ++close;
        }
      }
      if (close >= line.size()) return "unterminated label set" + where;
      key += '}';
      p = close + 1;
    }
    if (p >= line.size() || line[p] != ' ') return "no value" + where;
    std::string value = line.substr(p + 1);
    size_t sp = value.find(' ');  // an optional timestamp follows
    if (sp != std::string::npos) value = value.substr(0, sp);
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') return "bad value" + where;
    if (!series->emplace(key, v).second) return "series twice" + where;
  }
  return "";
}
