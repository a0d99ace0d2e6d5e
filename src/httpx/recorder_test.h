// An in-memory answer writer for tests: records headers, status and body;
// may wrap another writer and carry diagnostics.
#pragma once

#include <memory>
#include <string>

#include "httpx/answer.h"

namespace wendrel::httpx {

class Recorder : public AnswerWriter {
 public:
  httpclient::Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Error Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return {};
  }
  bool Flush() override {
    ++flushes;
    return true;
  }
  AnswerWriter* Unwrap() override { return inner; }
  std::shared_ptr<logging::Diag> Diag() override { return diag; }

  httpclient::Headers header;
  int status = 0;
  std::string body;
  int flushes = 0;
  AnswerWriter* inner = nullptr;
  std::shared_ptr<logging::Diag> diag;
};

}  // namespace wendrel::httpx
