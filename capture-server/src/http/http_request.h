#pragma once
// One parsed request as the router receives it; a value copied between queues.

#include <map>
#include <string>

namespace qmaudio {

struct HTTPRequest {
  std::string method;                         // as sent, case kept
  std::string path;                           // target up to its first "?", still percent-encoded
  std::map<std::string, std::string> headers; // names lower-cased, values trimmed, last line wins
  std::string body;                           // exactly Content-Length bytes
  std::map<std::string, std::string> query;   // names and values percent-decoded, last one wins
};

}  // namespace qmaudio
