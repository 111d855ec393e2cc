// A stand-in for the local LLM server on a loopback port: records every request and
// answers each with the configured status and body, or never answers at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_llm {

struct CapturedRequest {
  std::string request_line;  // "POST /api/generate HTTP/1.1"
  std::string headers;       // the raw header block
  std::string body;
};

class FakeLlmServer {
 public:
  FakeLlmServer();
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  void answer(int status, std::string body);
  void never_answer();  // accept, read, then hold the connection open

  std::string url() const;  // http://127.0.0.1:<port>/api/generate
  std::vector<CapturedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  bool silent_ = false;
  std::vector<CapturedRequest> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
uint16_t unused_port();

}  // namespace testing_llm
